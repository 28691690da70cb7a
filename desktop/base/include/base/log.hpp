#pragma once
// The program's own lines on standard error.

#include <string_view>

namespace corvanta {

// Writes "[corvanta-desktop] <text>" and a line break to standard error in a
// single write, so that the server's output and the web processes' on the
// same descriptor never land inside the line (writes up to the pipe's atomic
// size are never interleaved). Callable from any thread.
void log_line(std::string_view text);

// Writes "<text>" and a line break to standard error in the same single
// write, with no prefix: for the messages of a start-up that ends there,
// which stand as they are rather than as one more line of a running program.
void write_error_line(std::string_view text);

}  // namespace corvanta
