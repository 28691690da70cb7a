// Bringing the server up (reuse, accept, refuse or launch and wait) and down.

#include "listener.hpp"
#include "loopback.hpp"
#include "sidecar.hpp"
#include "watch.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <format>
#include <thread>

namespace corvanta::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPortCheckLimit{300};
// A steady short pause: the user is waiting for exactly the moment the server
// answers, and a probe of a port nobody listens on yet is a refused connect
// that costs neither side anything. A longer or growing pause would only show
// the dashboard later.
constexpr std::chrono::milliseconds kWaitPause{20};
constexpr std::size_t kLogTailCharacters = 2000;

fs::path log_path(const fs::path& data_dir) { return data_dir / "sidecar.log"; }

// Launches a child after the checks of start_corvanta_sidecar have found the
// port free. Errors here are the start's own preparations failing. False when
// another start stored its child first: ours is ended, theirs is the one.
Result<bool> launch(const shell::AppHandle& app, const fs::path& data_dir) {
    CORVANTA_TRY(files::create_directories(data_dir));

    // Every launch starts its log afresh, so a failure message quotes only
    // what this attempt wrote.
    const fs::path log = log_path(data_dir);
    auto log_file = files::open_for_writing(log, {.mode = 0666});
    if (!log_file)
        return fail(std::format("Could not create sidecar log at {}: {}", path_to_text(log), log_file.error()));

    const process::Command command = CORVANTA_TRY(build_sidecar_command(app, data_dir, std::move(*log_file)));
    auto child = process::spawn(command);
    if (!child) return fail(std::format("Failed to start Corvanta sidecar: {}", child.error()));

    // Nobody could ever reach a child we cannot store, and stop would never
    // find it, so it must not outlive this start.
    const auto discard = [&child] {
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
        return false;
    }
    forget_reaped(child->pid());
    **slot = std::move(*child);
    return true;
}

}  // namespace

Result<CorvantaSidecarStatus> start_corvanta_sidecar(const shell::AppHandle& app) {
    return start_corvanta_sidecar(app, kStartupLimit);
}

Result<CorvantaSidecarStatus> start_corvanta_sidecar(const shell::AppHandle& app,
                                                     std::chrono::steady_clock::duration startup_limit) {
    {
        auto slot = CORVANTA_TRY(sidecar_process().lock());
        if (auto child = CORVANTA_TRY(running_child_status(*slot)))
            return status_with_health(app, std::move(child), std::nullopt);
    }

    // Another user's program on the port is never adopted, healthy or not.
    if (port_held_by_another_user(kSidecarPort)) return build_status(app, another_user_port_message(kSidecarPort));
    if (is_corvanta_healthy()) return build_status(app, std::nullopt);

    if (connect_loopback(kSidecarPort, kPortCheckLimit)) {
        return build_status(app, std::format("Port {} is already in use, but it is not serving Corvanta. Close the "
                                             "process using that port, then retry.",
                                             kSidecarPort));
    }

    const fs::path data_dir = CORVANTA_TRY(corvanta_data_dir(app));
    // Another start got there first; its wait decides, this one reports.
    if (!CORVANTA_TRY(launch(app, data_dir))) return build_status(app, std::nullopt);

    auto waited = wait_for_sidecar(data_dir, startup_limit);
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The child this wait is for. The status is answered while a start
    // waits, and a status that sees the child exit releases it from the slot:
    // its exit status then goes with it, but not the fact that it ended.
    std::optional<pid_t> waited_for;
    {
        auto slot = CORVANTA_TRY(sidecar_process().lock());
        if (*slot) waited_for = (*slot)->pid();
    }
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return fail(
                sidecar_start_error(std::format("did not become healthy within {} seconds", seconds), data_dir));
        }
        if (is_corvanta_healthy()) return {};

        std::optional<int> exit_status;
        bool released = false;
        {
            auto slot = CORVANTA_TRY(sidecar_process().lock());
            SidecarSlot& child = *slot;
            if (child && (!waited_for || child->pid() == *waited_for)) {
                exit_status = CORVANTA_TRY(child->try_wait());
                if (exit_status) child.reset();
            } else {
                released = waited_for.has_value();
            }
        }
        if (exit_status) {
            return fail(
                sidecar_start_error(std::format("exited with {}", process::exit_status_text(*exit_status)), data_dir));
        }
        if (released) return fail(sidecar_start_error("exited", data_dir));
        std::this_thread::sleep_for(kWaitPause);
    }
}

std::string sidecar_start_error(std::string_view reason, const fs::path& data_dir) {
    const std::string log = path_to_text(log_path(data_dir));
    const auto text = files::read_utf8(log_path(data_dir));
    const std::string_view output = text ? trim_unicode_whitespace(*text) : std::string_view();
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
            // It may already have ended on its own; either way it ends reaped.
            (void)child->kill();
            (void)child->wait();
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

}  // namespace corvanta::sidecar
