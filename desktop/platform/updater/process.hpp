#pragma once
// Running the outside programs that install an update. Internal to the
// updater facility.

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::updater::process {

// The first executable file called `name` in the colon-separated `search_path`.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

struct Options {
    // PATH for the child, so that programs it starts by name are looked up
    // the same way we looked up the child itself.
    std::string search_path;
    // Written to the child's standard input, which is then closed; without
    // it the child reads from /dev/null.
    std::optional<std::string> input;
    bool capture_output = false;
};

struct Outcome {
    // The exit status, or -1 when a signal ended the child.
    int exit_status = -1;
    std::string output;
};

// Starts `argv` (argv[0] an executable path) with an argument list, never
// through a shell, and waits for it. The child inherits no descriptor of ours
// beyond its three standard streams.
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options);

}  // namespace corvanta::updater::process
