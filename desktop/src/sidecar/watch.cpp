// Noticing a managed server that ends on its own once it has answered, so
// the page hears of it at once rather than at its next request.

#include "watch.hpp"
#include "record.hpp"
#include "sidecar/sidecar.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <format>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace corvanta::sidecar {

namespace {

struct ExitWatch {
    std::mutex mutex;
    ExitListener listener;
    // The thread of the last watch; it ends when its child does.
    std::thread thread;
    pid_t watched = 0;
    std::shared_ptr<std::atomic<bool>> finished;
    // Written and read with the slot locked, so a watch that finds its child
    // gone from the slot also finds this if the child was not stopped.
    std::optional<std::pair<pid_t, int>> reaped;
};

// Never destroyed: a watch thread may still be on its way out when the
// process's static objects go.
ExitWatch& exit_watch() {
    static auto* watch = new ExitWatch;
    return *watch;
}

void take_back(std::thread thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void watch(UniqueFd process, pid_t pid, const std::filesystem::path& data_dir) {
    pollfd ended{process.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
        if (errno != EINTR) return;
    }

    // Still in the slot means nobody stopped it: a stop takes the child out
    // before it kills. Gone from the slot, it was stopped, or a status or
    // start request saw the exit first and left a note of it.
    std::optional<int> exit_status;
    {
        auto slot = sidecar_process().lock();
        if (!slot) return;
        SidecarSlot& child = **slot;
        if (child && child->pid() == pid) {
            auto exited = child_ended(*child);
            if (!exited || !*exited) return;
            exit_status = **exited;
            remove_server_record(pid);
            child.reset();
        } else {
            std::lock_guard lock(exit_watch().mutex);
            auto& reaped = exit_watch().reaped;
            if (!reaped || reaped->first != pid) return;
            exit_status = reaped->second;
            reaped.reset();
        }
    }

    ExitListener listener;
    {
        std::lock_guard lock(exit_watch().mutex);
        listener = exit_watch().listener;
    }
    if (!listener) return;
    listener(sidecar_start_error(std::format("exited with {}", process::exit_status_text(*exit_status)), data_dir));
}

}  // namespace

void on_managed_exit(ExitListener listener) {
    std::lock_guard lock(exit_watch().mutex);
    exit_watch().listener = std::move(listener);
}

void note_reaped(pid_t pid, int exit_status) {
    std::lock_guard lock(exit_watch().mutex);
    exit_watch().reaped.emplace(pid, exit_status);
}

std::optional<int> reaped_status(pid_t pid) {
    std::lock_guard lock(exit_watch().mutex);
    const auto& reaped = exit_watch().reaped;
    if (!reaped || reaped->first != pid) return std::nullopt;
    return reaped->second;
}

void forget_reaped(pid_t pid) {
    std::lock_guard lock(exit_watch().mutex);
    if (exit_watch().reaped && exit_watch().reaped->first == pid) exit_watch().reaped.reset();
}

UniqueFd open_process(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

void start_watch(UniqueFd process, pid_t pid, std::filesystem::path data_dir) {
    if (!process) return;
    for (;;) {
        std::thread previous;
        {
            std::lock_guard lock(exit_watch().mutex);
            ExitWatch& current = exit_watch();
            // Starts that overlapped all saw the same child come up.
            if (current.finished && !*current.finished && current.watched == pid) return;
            if (!current.thread.joinable()) {
                auto finished = std::make_shared<std::atomic<bool>>(false);
                current.thread = std::thread(
                    [process = std::move(process), pid, data_dir = std::move(data_dir), finished]() mutable {
                        try {
                            watch(std::move(process), pid, data_dir);
                        } catch (const std::exception& error) {
                            log_line(std::format("watching the server failed: {}", error.what()));
                        }
                        *finished = true;
                    });
                current.watched = pid;
                current.finished = std::move(finished);
                return;
            }
            previous = std::move(current.thread);
        }
        // Any other child watched before is gone (a child leaves the slot
        // only once it has ended), so that watch is finishing, never waiting.
        take_back(std::move(previous));
    }
}

void end_watch() {
    std::thread thread;
    {
        std::lock_guard lock(exit_watch().mutex);
        thread = std::move(exit_watch().thread);
    }
    take_back(std::move(thread));
}

}  // namespace corvanta::sidecar
