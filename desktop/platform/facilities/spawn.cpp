/*
 * Runs one program to its end and turns a missing program, a failed start or a non-zero exit
 * status into one error text, with captured standard error used only in the last case.
 */
#include "facilities/spawn.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

#include <format>

namespace corvanta::facilities {

Status run_program(const std::vector<std::string>& argv, std::string_view search_path) {
    // Also guards `argv.begin() + 1` below, which needs at least one element.
    if (argv.empty()) return fail("No program to run");
    const auto program = process::find_program(argv[0], search_path);
    if (!program) return fail(std::format("Could not run {}: {}", argv[0], os_error_text(ENOENT)));

    // Programs the tool starts by name are looked up the same way it was.
    const process::Command command{.program = *program,
                                   .args = {argv.begin() + 1, argv.end()},
                                   .env = {{"PATH", std::string(search_path)}},
                                   .output = process::Null{},
                                   .errors = process::Capture{}};
    auto outcome = process::run(command);
    if (!outcome) return fail(std::format("Could not run {}: {}", argv[0], outcome.error()));
    if (outcome->exit_status == 0) return {};

    const std::string said = lossy_utf8(outcome->errors);
    std::string text = outcome->signal != 0
                           ? std::format("{} failed: Child process killed by signal {}", argv[0], outcome->signal)
                           : std::format("{} failed: Child process exited with code {}", argv[0], outcome->exit_status);
    // Trailing newlines and spaces go, and a silent program adds no colon: xdg-mime exiting with
    // code 3 after writing "no entry\n" gives "xdg-mime failed: Child process exited with code 3:
    // no entry".
    if (const std::string_view message = trim_ascii_end(said, "\n "); !message.empty())
        text += std::format(": {}", message);
    return fail(std::move(text));
}

}  // namespace corvanta::facilities
