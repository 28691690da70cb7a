// The program's four commands.
//
// They run on worker threads rather than on the UI thread: a start can wait a
// minute for the server, and the window must keep drawing meanwhile. Start,
// stop and restart never overlap and run in arrival order. The status has a
// worker of its own, so the page's poll is answered while a start waits: it
// reads the child slot and probes, as any status does.

#include "base/serial_worker.hpp"
#include "lib/lib.hpp"
#include "sidecar/sidecar.hpp"

#include <mutex>
#include <optional>

namespace corvanta {

namespace {

Result<Json> as_json(const Result<sidecar::CorvantaSidecarStatus>& status) {
    if (!status) return fail(status.error());
    return sidecar::to_json(*status);
}

// A command that runs on `worker`, after what was submitted there before it.
shell::Command on_worker(SerialWorker& worker, std::string name,
                         std::function<Result<Json>(const shell::AppHandle&)> run) {
    return {std::move(name),
            [&worker, run = std::move(run)](const shell::AppHandle& app, const shell::Invoke&, shell::Responder out) {
                worker.submit([app, run, out] {
                    try {
                        out.settle(run(app));
                    } catch (const std::exception& error) {
                        out.reject(error.what());
                    }
                });
            }};
}

SerialWorker& lifecycle_worker() {
    static SerialWorker worker;
    return worker;
}

// A start the program began on its own that failed, kept for the page's next
// start request: the page hears of it once, and nothing is launched again
// until the page asks (its Retry).
struct EarlyFailure {
    std::mutex mutex;
    std::optional<Result<Json>> answer;
};
EarlyFailure& early_failure() {
    static EarlyFailure failure;
    return failure;
}

// Runs on the lifecycle worker, so a start the program began is over by now:
// its failure is this answer, and its success is a live child to reuse.
Result<Json> start_for_page(const shell::AppHandle& app) {
    {
        std::lock_guard lock(early_failure().mutex);
        if (auto failed = std::exchange(early_failure().answer, std::nullopt)) return std::move(*failed);
    }
    return as_json(sidecar::start_corvanta_sidecar(app));
}

}  // namespace

void begin_early_start(const shell::AppHandle& app) {
    lifecycle_worker().submit([app] {
        Result<Json> answer = fail("the start did not finish");
        try {
            answer = as_json(sidecar::start_corvanta_sidecar(app));
        } catch (const std::exception& error) {
            answer = fail(error.what());
        }
        if (answer && (*answer)["error"].is_null()) return;
        std::lock_guard lock(early_failure().mutex);
        early_failure().answer = std::move(answer);
    });
}

std::vector<shell::Command> program_commands() {
    SerialWorker& lifecycle = lifecycle_worker();
    static SerialWorker status;
    return {
        on_worker(status, "corvanta_sidecar_status",
                  [](const shell::AppHandle& app) { return as_json(sidecar::build_status(app, std::nullopt)); }),
        on_worker(lifecycle, "start_corvanta_sidecar", [](const shell::AppHandle& app) { return start_for_page(app); }),
        on_worker(lifecycle, "stop_corvanta_sidecar",
                  [](const shell::AppHandle& app) -> Result<Json> {
                      if (auto stopped = sidecar::stop_corvanta_sidecar_process(); !stopped)
                          return fail(stopped.error());
                      return as_json(sidecar::build_status(app, std::nullopt));
                  }),
        on_worker(lifecycle, "request_desktop_restart",
                  [](const shell::AppHandle& app) -> Result<Json> {
                      shell::request_restart(app);
                      return nullptr;
                  }),
    };
}

}  // namespace corvanta
