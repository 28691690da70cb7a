// The starting server's share of the processor, through its session's
// scheduling group (/proc/<pid>/autogroup).

#include "sidecar.hpp"

#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <format>
#include <string_view>
#include <thread>

namespace corvanta::sidecar {

namespace {

constexpr std::string_view kLowestNice = "19";
constexpr std::string_view kDefaultNice = "0";
// Without privileges, the kernel lets one such write through per tenth of a
// second, counted for the whole system, and refuses the others with EAGAIN
// (another program's, or this start's own lowering a moment before). So a
// refused write is tried again, for a while.
constexpr std::chrono::milliseconds kRetryPause{20};
constexpr std::chrono::milliseconds kRetryLimit{1000};

// 0 once the group of the open autogroup file has `nice`, else the error.
int set_group_nice(int autogroup, std::string_view nice) {
    const auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
    for (;;) {
        // The file takes each write whole and has no offset to write at.
        if (::write(autogroup, nice.data(), nice.size()) == static_cast<ssize_t>(nice.size())) return 0;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) return error;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace

void StartPriority::lower(pid_t server) {
    std::lock_guard lock(mutex_);
    if (restored_) return;
    UniqueFd autogroup(::open(std::format("/proc/{}/autogroup", server).c_str(), O_WRONLY | O_CLOEXEC));
    const int error = autogroup ? set_group_nice(autogroup.get(), kLowestNice) : errno;
    if (error == 0) {
        lowered_ = std::move(autogroup);
    } else if (error != ESRCH) {
        // The server starts at the program's share, as it would without this.
        log_line(std::format("could not lower the starting server's priority: {}", os_error_text(error)));
    }
}

void StartPriority::restore() {
    std::lock_guard lock(mutex_);
    restored_ = true;
    if (!lowered_) return;
    const int error = set_group_nice(lowered_.get(), kDefaultNice);
    lowered_.reset();
    // A server that has ended meanwhile (ESRCH) has no priority left to restore.
    if (error != 0 && error != ESRCH)
        log_line(std::format("could not give the server its full priority again: {}", os_error_text(error)));
}

}  // namespace corvanta::sidecar
