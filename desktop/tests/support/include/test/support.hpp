#pragma once
// What the C++ tests share: temporary folders, environment and working
// directory changes that last one scope, whole-file reads and writes, and
// running a program to completion.

#include "base/files.hpp"
#include "base/process.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testing {

namespace fs = std::filesystem;

// A fresh directory under `parent`, removed with its contents.
class TempDir {
public:
    explicit TempDir(const fs::path& parent = fs::temp_directory_path());

    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const fs::path& child) const { return path() / child; }

private:
    files::TempDir dir_;
};

// Sets or unsets environment variables for the life of the object; the
// environment is process-wide, so every change is undone.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Works in `dir` for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path old_;
};

// Sets the umask for the life of the object; like the environment, it is
// process-wide.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);
std::vector<unsigned char> read_bytes(const fs::path& path);

// Writes `content` as the whole file with `perms`, creating its folder.
void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644));

// Runs argv[0] (looked up on PATH) with the rest as arguments and waits,
// capturing its standard output and error. With `env`, the program gets
// exactly those "NAME=value" entries as its environment.
process::Outcome run(const std::vector<std::string>& argv,
                     const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace corvanta::testing
