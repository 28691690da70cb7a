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

}  // namespace

std::vector<shell::Command> program_commands() {
    static SerialWorker lifecycle;
    static SerialWorker status;
    return {
        on_worker(status, "corvanta_sidecar_status",
                  [](const shell::AppHandle& app) { return as_json(sidecar::build_status(app, std::nullopt)); }),
        on_worker(lifecycle, "start_corvanta_sidecar",
                  [](const shell::AppHandle& app) { return as_json(sidecar::start_corvanta_sidecar(app)); }),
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
