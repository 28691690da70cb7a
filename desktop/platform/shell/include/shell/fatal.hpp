#pragma once
// The two ways out of the UI thread's ordinary course: a start-up failure that
// ends the program, and work on a thread of its own.

#include <functional>
#include <string>
#include <string_view>

namespace corvanta::shell {

// Stops the process with status 1 after a fatal start-up message, written as
// it is (without the prefix of the lines the program survives).
[[noreturn]] void fatal(std::string_view message);

// Runs `work` on a thread of its own. An exception it lets out is logged as
// "`what` failed: …" rather than ending the program.
void run_in_background(std::string what, std::function<void()> work);

// Runs `work` here and logs what it lets out the same way: no exception may
// unwind into GLib's C frames or end a thread of ours.
void run_guarded(std::string_view what, const std::function<void()>& work);

}  // namespace corvanta::shell
