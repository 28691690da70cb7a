/*
 * Gives tests scratch folders, whole-file reads and writes, environment changes that undo
 * themselves, and a blocking way to run a child and collect its output. The two classes do their
 * cleanup in destructors, so a test that stops early still leaves the disk and environment as they
 * were.
 */
#pragma once
// Temporary folders, files and child processes for the facility tests.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvanta::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        // `mkdtemp` overwrites the six X characters in place, so it needs a writable string, and
        // the real name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "corvanta-facilities-XXXXXX").native();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

private:
    fs::path path_;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first change of a name saves its value: with A=0 outside, setting 1 and then 2
        // still restores 0.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // An empty optional records that the variable was unset, so it is unset again rather
            // than left as an empty string.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to completion; `env` replaces the environment when given.
inline ProcessResult run(const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& env = std::nullopt) {
    std::vector<char*> args, envp;
    // The pointers borrow from `argv`, which outlives this blocking call.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (env) {
        for (const auto& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ProcessResult result;
    if (!g_spawn_sync(nullptr, args.data(), env ? envp.data() : nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, &err, &status, &error)) {
        ADD_FAILURE() << "could not start " << argv[0] << ": " << error->message;
        g_error_free(error);
        return result;
    }
    result.out = out ? out : "";
    result.err = err ? err : "";
    g_free(out);
    g_free(err);
    // `status` is a wait status, not an exit code: `exit 3` gives 3, while death by a signal gives
    // -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace corvanta::testing
