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

}  // namespace corvanta
