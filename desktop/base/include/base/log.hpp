#pragma once
// The program's own lines on standard error.

#include <string_view>

namespace corvanta {

// Writes "[corvanta-desktop] <text>" and a line break to standard error in a
// single write, so that the server's output and the web processes' on the
// same descriptor never land inside the line (writes up to the pipe's atomic
// size are never interleaved). Callable from any thread.
void log_line(std::string_view text);

}  // namespace corvanta
