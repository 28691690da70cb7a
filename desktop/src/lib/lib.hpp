#pragma once
// The shell library: the program's own start-up, hooks and commands.

#include "shell/shell.hpp"

namespace corvanta {

// Assembles the application and runs it; the process ends inside.
[[noreturn]] void run();

// The command dispatcher: serves the program's four commands.
bool dispatch_command(const shell::AppHandle& app, const shell::Invoke& call, shell::Responder responder);

}  // namespace corvanta
