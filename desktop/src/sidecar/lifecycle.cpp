// Bringing the server up (reuse, accept, refuse or launch and wait) and down.

#include "listener.hpp"
#include "loopback.hpp"
#include "record.hpp"
#include "sidecar/sidecar.hpp"
#include "watch.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <format>
#include <thread>

namespace corvanta::sidecar {

namespace fs = std::filesystem;

namespace {

// A steady short pause: the user is waiting for exactly the moment the server
// answers, and a probe of a port nobody listens on yet is a refused connect
// that costs neither side anything. A longer or growing pause would only show
// the dashboard later.
constexpr std::chrono::milliseconds kWaitPause{20};
constexpr std::size_t kLogTailCharacters = 2000;
// Room for those characters at up to four bytes each and white space after
// them, while a server that ran away may have grown its log to gigabytes.
constexpr off_t kLogTailBytes = 64 * 1024;
constexpr std::string_view kStoppedReason = "was stopped before it became healthy";

fs::path log_path(const fs::path& data_dir) { return data_dir / "sidecar.log"; }

// The child of the start that is waiting for its first healthy answer, or 0:
// the one a stop request ends at once rather than after that start.
std::atomic<pid_t> waiting_child{0};
// Stop requests so far. A start under way when one arrives ends at its next
// look, also when it had not yet launched its child for the request to see.
std::atomic<uint64_t> stop_requests{0};

// Ends a child taken out of the slot, with everything it started: it may
// already have ended on its own; either way it ends reaped. The group goes
// first, while the unreaped child still holds its id.
void end_child(process::Child& child) {
    (void)child.kill_group();
    (void)child.kill();
    (void)child.wait();
    remove_server_record(child.pid());
}

// The last bytes of the log as text, each invalid sequence replaced; empty
// when it cannot be read. Never more than the tail is read.
std::string read_log_tail(const fs::path& log) {
    // Not blocking, so a FIFO put in the log's place cannot hold the reader.
    const UniqueFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    const off_t start = std::max<off_t>(0, info.st_size - kLogTailBytes);
    std::string bytes(static_cast<std::size_t>(kLogTailBytes), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    std::string_view tail(bytes.data(), got);
    // A cut inside a character leaves its last bytes at the front; they are
    // no fault of the log, so they go rather than show as a replacement.
    for (int i = 0; start > 0 && i < 3 && !tail.empty() && (tail.front() & 0xC0) == 0x80; ++i) tail.remove_prefix(1);
    return lossy_utf8(tail);
}

// The wait for `waited_for`, the child a start has just launched. The status
// is answered while a start waits, and a status that sees the child exit
// releases it from the slot and notes its exit status; a stop releases it
// with no note. Without a child, only the probe, the deadline or a stop
// request after `stops_before` ends it.
Status wait_for_child(const fs::path& data_dir, std::chrono::steady_clock::duration limit,
                      std::optional<pid_t> waited_for, uint64_t stops_before) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return fail(
                sidecar_start_error(std::format("did not become healthy within {} seconds", seconds), data_dir));
        }
        if (stop_requests.load() != stops_before) return fail(sidecar_start_error(kStoppedReason, data_dir));
        if (is_corvanta_healthy()) return {};

        std::optional<int> exit_status;
        bool released = false;
        {
            auto slot = CORVANTA_TRY(sidecar_process().lock());
            SidecarSlot& child = *slot;
            if (child && (!waited_for || child->pid() == *waited_for)) {
                exit_status = CORVANTA_TRY(child_ended(*child));
                if (exit_status) {
                    remove_server_record(child->pid());
                    child.reset();
                }
            } else {
                released = waited_for.has_value();
            }
        }
        if (released) {
            // A status request that saw the child end first left its exit
            // status; with none, a stop took the child out.
            exit_status = reaped_status(*waited_for);
            if (!exit_status) return fail(sidecar_start_error(kStoppedReason, data_dir));
        }
        if (exit_status) {
            return fail(
                sidecar_start_error(std::format("exited with {}", process::exit_status_text(*exit_status)), data_dir));
        }
        std::this_thread::sleep_for(kWaitPause);
    }
}

// Launches a child after the checks of start_corvanta_sidecar have found the
// port free. Errors here are the start's own preparations failing. The id of
// the child, or nothing when another start stored its child first: ours is
// ended, theirs is the one.
Result<std::optional<pid_t>> launch(const AppHandle& app, const fs::path& data_dir) {
    // The knowledge base and its log are the user's alone, whatever the umask.
    CORVANTA_TRY(files::create_directories(data_dir, 0700));

    // Every launch starts its log afresh, so a failure message quotes only
    // what this attempt wrote.
    const fs::path log = log_path(data_dir);
    auto log_file = files::open_for_writing(log, {.mode = 0600});
    if (log_file && ::fchmod(log_file->get(), 0600) != 0) log_file = fail(os_error_text(errno));
    if (!log_file)
        return fail(std::format("Could not create sidecar log at {}: {}", path_to_text(log), log_file.error()));

    const process::Command command = CORVANTA_TRY(build_sidecar_command(app, data_dir, std::move(*log_file)));
    auto child = process::spawn(command);
    if (!child) return fail(std::format("Failed to start Corvanta sidecar: {}", child.error()));

    // Nobody could ever reach a child we cannot store, and stop would never
    // find it, so it must not outlive this start.
    const auto discard = [&child] {
        (void)child->kill_group();
        (void)child->kill();
        (void)child->wait();
    };
    auto slot = sidecar_process().lock();
    if (!slot) {
        discard();
        return fail(std::move(slot.error()));
    }
    auto live = running_child_status(**slot);
    if (!live || *live) {
        discard();
        if (!live) return fail(std::move(live.error()));
        return std::nullopt;
    }
    const pid_t pid = child->pid();
    forget_reaped(pid);
    **slot = std::move(*child);
    // Written while the slot is held, so no stop can remove the record first.
    if (auto written = write_server_record(data_dir, pid); !written)
        log_line(std::format("could not keep the record of the server (process {}): {}", pid, written.error()));
    waiting_child.store(pid);
    return pid;
}

}  // namespace

Result<CorvantaSidecarStatus> start_corvanta_sidecar(const AppHandle& app) {
    return start_corvanta_sidecar(app, kStartupLimit);
}

Result<CorvantaSidecarStatus> start_corvanta_sidecar(const AppHandle& app,
                                                     std::chrono::steady_clock::duration startup_limit) {
    const uint64_t stops_before = stop_requests.load();
    {
        auto slot = CORVANTA_TRY(sidecar_process().lock());
        if (auto child = CORVANTA_TRY(running_child_status(*slot)))
            return status_with_health(app, std::move(child), std::nullopt);
    }

    // Another user's program on the port is never adopted, healthy or not.
    if (port_held_by_another_user(kSidecarPort)) return build_status(app, another_user_port_message(kSidecarPort));
    bool healthy = is_corvanta_healthy();
    bool taken = !healthy && connect_loopback(kSidecarPort, kPortCheckLimit);
    // A server that an earlier copy of the program left running is ours to
    // replace, whether it answers or not; one that anybody else started is
    // "external", and a program that is no server is refused.
    if (healthy || taken) {
        const auto recorded_in = corvanta_data_dir(app);
        if (recorded_in && end_recorded_server(*recorded_in)) {
            healthy = is_corvanta_healthy();
            taken = !healthy && connect_loopback(kSidecarPort, kPortCheckLimit);
        }
    }
    if (healthy) return build_status(app, std::nullopt);
    if (taken) {
        return build_status(app, std::format("Port {} is already in use, but it is not serving Corvanta. Close the "
                                             "process using that port, then retry.",
                                             kSidecarPort));
    }

    const fs::path data_dir = CORVANTA_TRY(corvanta_data_dir(app));
    // Another start got there first; its wait decides, this one reports.
    const auto launched = CORVANTA_TRY(launch(app, data_dir));
    if (!launched) return build_status(app, std::nullopt);

    auto waited = wait_for_child(data_dir, startup_limit, *launched, stops_before);
    waiting_child.store(0);
    if (!waited) {
        (void)stop_corvanta_sidecar_process();
        return build_status(app, std::move(waited.error()));
    }
    // The probe that ended the wait has just answered; asking again would
    // only delay the answer.
    std::optional<CorvantaSidecarStatus> live;
    UniqueFd process;
    {
        auto slot = CORVANTA_TRY(sidecar_process().lock());
        live = CORVANTA_TRY(running_child_status(*slot));
        // Opened while the child is in the slot, so it cannot be reaped yet.
        if (live) process = open_process((*slot)->pid());
    }
    if (!live) return build_status(app, std::nullopt);
    start_watch(std::move(process), static_cast<pid_t>(*live->pid), data_dir);
    live->healthy = true;
    return std::move(*live).with_data_dir(data_dir);
}

Status wait_for_sidecar(const fs::path& data_dir) { return wait_for_sidecar(data_dir, kStartupLimit); }

Status wait_for_sidecar(const fs::path& data_dir, std::chrono::steady_clock::duration limit) {
    std::optional<pid_t> child;
    {
        auto slot = CORVANTA_TRY(sidecar_process().lock());
        if (*slot) child = (*slot)->pid();
    }
    return wait_for_child(data_dir, limit, child, stop_requests.load());
}

std::string sidecar_start_error(std::string_view reason, const fs::path& data_dir) {
    const std::string log = path_to_text(log_path(data_dir));
    const std::string text = read_log_tail(log_path(data_dir));
    const std::string_view output = trim_unicode_whitespace(text);
    if (output.empty()) return std::format("Corvanta sidecar {}. No output was captured; see {}.", reason, log);
    return std::format("Corvanta sidecar {}. Last log output: {} (full log: {})", reason,
                       last_characters(output, kLogTailCharacters), log);
}

Status stop_corvanta_sidecar_process() {
    bool stopped = false;
    {
        auto slot = CORVANTA_TRY(sidecar_process().lock());
        SidecarSlot child = std::exchange(*slot, std::nullopt);
        if (child) {
            end_child(*child);
            stopped = true;
        }
    }
    // The watch of that child finds it gone from the slot and ends quietly;
    // it needs the slot to see that, so it is waited for outside it.
    end_watch();
    // A process of the server's that left its group keeps running; say who.
    if (stopped) report_lingering_listener(kSidecarPort);
    return {};
}

Status stop_waiting_start() {
    ++stop_requests;
    const pid_t waiting = waiting_child.load();
    if (waiting == 0) return {};
    auto slot = CORVANTA_TRY(sidecar_process().lock());
    if (!*slot || (*slot)->pid() != waiting) return {};
    SidecarSlot child = std::exchange(*slot, std::nullopt);
    end_child(*child);
    return {};
}

}  // namespace corvanta::sidecar
