/*
 * Sets up files and process-wide state for a test and takes them back when the owning object goes
 * out of scope. ScopedEnv and ScopedCwd save the old state before they change it, and their
 * destructors write it back. A temporary folder that cannot be made throws, while a failed write
 * or a program that could not be run is recorded as a test failure and the helper still returns to
 * its caller.
 */
#include "test/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvanta::testing {

namespace {

files::TempDir make_temp_dir(const fs::path& parent) {
    auto made = files::TempDir::create_in(parent, "corvanta-test-");
    if (!made)
        throw std::runtime_error("cannot make a temporary directory in " + parent.native() + ": " + made.error());
    return std::move(*made);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace

TempDir::TempDir(const fs::path& parent) : dir_(make_temp_dir(parent)) {}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // The first change to a name records the old value, so after setting it to 1 and then 2 the
    // destructor brings back what stood before both. An empty optional records that it was unset.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    put_env(name, value);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) put_env(name, value);
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() { fs::current_path(old_); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> read_bytes(const fs::path& path) {
    const std::string text = read_file(path);
    return {text.begin(), text.end()};
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so an error that shows up only then, such as a full disk, still
    // reaches the check below.
    out.close();
    if (!out) ADD_FAILURE() << "could not write " << path;
    // Set explicitly because the umask narrows the mode a new file gets, and an existing file
    // keeps its old one.
    fs::permissions(path, perms);
}

process::Outcome run(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
    process::Command command{.output = process::Capture{}, .errors = process::Capture{}};
    std::vector<std::string> words;
    // env -i starts the program with nothing but the entries it is given.
    if (env) {
        words = {"/usr/bin/env", "-i"};
        words.insert(words.end(), env->begin(), env->end());
    }
    words.insert(words.end(), argv.begin(), argv.end());
    // With `env` the program is /usr/bin/env and argv[0] becomes one of its arguments, so argv
    // must not be empty.
    command.program = words.front();
    command.args.assign(words.begin() + 1, words.end());
    auto outcome = process::run(command);
    if (!outcome) {
        ADD_FAILURE() << outcome.error();
        return {};
    }
    return std::move(*outcome);
}

}  // namespace corvanta::testing
