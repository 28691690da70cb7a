#pragma once
// Running an outside program to completion: with an argument list, never
// through a shell, and with none of our descriptors beyond its standard streams.

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::process {

// The first executable file called `name` in the colon-separated `search_path`.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

struct Options {
    // PATH for the child, so that programs it starts by name are looked up
    // the same way we looked up the child itself.
    std::string search_path;
    // Written to the child's standard input, which is then closed; without
    // it the child reads from /dev/null.
    std::optional<std::string> input;
    // Collect the child's standard output, or instead its standard error
    // (standard output then goes to /dev/null); never both.
    bool capture_output = false;
    bool capture_errors = false;
};

struct Outcome {
    // The exit status, or -1 when a signal ended the child.
    int exit_status = -1;
    // The signal that ended the child, or 0.
    int signal = 0;
    std::string output;
};

// Starts `argv` (argv[0] an executable path) with an argument list, never
// through a shell, and waits for it. The child inherits no descriptor of ours
// beyond its three standard streams.
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options);

}  // namespace corvanta::process
