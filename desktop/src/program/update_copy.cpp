// The step the update road takes between a verified download and its install:
// a copy of the knowledge base, taken while no server of ours writes to it.

#include "backup/backup.hpp"
#include "base/log.hpp"
#include "program/program.hpp"
#include "sidecar/sidecar.hpp"

#include <filesystem>
#include <format>
#include <future>
#include <memory>

namespace corvanta {

namespace {

// Whether a server of ours could be writing to the data: the child we started
// is still alive, or a server answers on our port.
Result<bool> server_running() {
    {
        auto slot = CORVANTA_TRY(sidecar::sidecar_process().lock());
        if (CORVANTA_TRY(sidecar::running_child_status(*slot))) return true;
    }
    return sidecar::is_corvanta_healthy();
}

Status keep_copy_now(const AppHandle& app, std::string_view running_version, const shell::UpdateEvents& events) {
    if (CORVANTA_TRY(server_running())) return fail(std::string(kServerStillRunningText));
    const auto data_dir = CORVANTA_TRY(sidecar::corvanta_data_dir(app));
    bool started = false;
    const auto progress = [&](uint64_t done, uint64_t total) {
        if (!std::exchange(started, true)) {
            events(Json{{"event", "BackupStarted"}, {"data", {{"totalBytes", total}}}});
        }
        events(Json{{"event", "BackupProgress"}, {"data", {{"copiedBytes", done}, {"totalBytes", total}}}});
    };
    // A data directory that was never made holds no knowledge base to keep;
    // one that cannot be looked at is the copy's to report.
    std::error_code unknown;
    const bool made = std::filesystem::exists(data_dir, unknown) || unknown;
    auto kept = made ? backup::keep_copy(data_dir, running_version, progress)
                     : Result<std::optional<backup::KeptCopy>>(std::nullopt);
    // The space text says all there is to say; any other failure is the
    // system's text, said of the copy, so the user knows what stopped.
    if (!kept) {
        if (kept.error().starts_with(backup::kNoSpaceText)) return fail(kept.error());
        return fail(std::format("No copy of your knowledge base could be taken, so the update was not installed: {}",
                                kept.error()));
    }
    if (*kept) {
        log_line(std::format("Kept a copy of the knowledge base before the update in {} ({}).",
                             (*kept)->folder.string(), backup::human_size((*kept)->bytes, true)));
    } else {
        log_line("No knowledge base to copy before the update.");
    }
    events(Json{{"event", "BackupFinished"},
                {"data", {{"folder", *kept ? Json((*kept)->folder.string()) : Json(nullptr)}}}});
    return {};
}

}  // namespace

Status keep_copy_before_update(ProgramState& state, const AppHandle& app, std::string_view running_version,
                               const shell::UpdateEvents& events) {
    // On the lifecycle worker, after the page's stop and before any start it
    // asks for next: no server of ours can come up while the copy is made.
    // The task holds the promise: a task the worker drops unrun (the program
    // is ending) breaks it, and the wait below ends.
    auto done = std::make_shared<std::promise<Status>>();
    auto answer = done->get_future();
    run_on_lifecycle_worker(state, [done, &app, running_version, &events] {
        try {
            done->set_value(keep_copy_now(app, running_version, events));
        } catch (const std::exception& error) {
            done->set_value(fail(error.what()));
        }
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The worker dropped the task: the program is ending.
        return fail("the program is closing; the update was not installed");
    }
}

}  // namespace corvanta
