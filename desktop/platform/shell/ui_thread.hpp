#pragma once
// The one way work reaches the UI thread. GTK and WebKit objects are touched
// only there; every other thread posts a function instead.

#include <functional>

namespace corvanta::shell {

// Records the calling thread as the UI thread. Called once, at start.
void adopt_ui_thread();
bool on_ui_thread();

// Stops the program when called off the UI thread: such a call would race
// GTK, and failing loudly at the call is far easier to find than the race.
void assert_ui_thread();

// Runs `work` on the UI thread: at once when already there, otherwise from
// the main loop. Work posted after the loop has ended never runs.
void run_on_ui_thread(std::function<void()> work);

// Always defers `work` to a later turn of the main loop.
void post_to_ui_thread(std::function<void()> work);

}  // namespace corvanta::shell
