#pragma once
// The shell library: the program's own start-up, hooks and commands.

#include "shell/shell.hpp"

namespace corvanta {

// The application as `run` assembles it: every facility, hook and command
// registered, in order, and nothing built yet.
shell::Builder assemble();

// Assembles the application and runs it; the process ends inside.
[[noreturn]] void run();

// The command dispatcher: the program's four commands.
std::vector<shell::Command> program_commands();

// Begins the server start on the commands' lifecycle worker without waiting
// for the page to ask, so the server and the web engine come up together. The
// page's next start request answers its failure, if it failed.
void begin_early_start(const shell::AppHandle& app);

// Un-minimizes, shows and focuses the main window, ignoring every failure.
// Callable from any thread.
void focus_main_window(const shell::AppHandle& app);

// A later copy's start reached this one: the main window comes forward.
void second_start_handler(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// A "deep-link://new-url" payload, a list of links: the main window comes
// forward. A payload that is not such a list is ignored.
void link_open_handler(const shell::AppHandle& app, const Json& urls);

}  // namespace corvanta
