// Leaving the UI thread's ordinary course: the fatal stop, and work on a
// thread of its own.

#include "shell/fatal.hpp"

#include "base/log.hpp"

#include <cstdlib>
#include <exception>
#include <format>
#include <thread>

namespace corvanta::shell {

void fatal(std::string_view message) {
    write_error_line(message);
    std::_Exit(1);
}

void run_guarded(std::string_view what, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        log_line(std::format("{} failed: {}", what, error.what()));
    } catch (...) {
        log_line(std::format("{} failed", what));
    }
}

void run_in_background(std::string what, std::function<void()> work) {
    std::thread([what = std::move(what), work = std::move(work)] { run_guarded(what, work); }).detach();
}

}  // namespace corvanta::shell
