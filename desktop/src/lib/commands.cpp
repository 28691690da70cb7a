// The program's four commands.
//
// They are synchronous and never overlap, as the page expects, but they run
// on a worker thread of their own rather than on the UI thread: a start can
// wait a minute for the server, and the window must keep drawing meanwhile.

#include "base/serial_worker.hpp"
#include "lib/lib.hpp"
#include "sidecar/sidecar.hpp"

namespace corvanta {

namespace {

Result<Json> as_json(const Result<sidecar::CorvantaSidecarStatus>& status) {
    if (!status) return fail(status.error());
    return sidecar::to_json(*status);
}

// The one worker all four share, started on first use.
SerialWorker& command_worker() {
    static SerialWorker worker;
    return worker;
}

// A command that runs on the shared worker, in arrival order.
shell::Command serialized(std::string name, std::function<Result<Json>(const shell::AppHandle&)> run) {
    return {std::move(name), [run = std::move(run)](const shell::AppHandle& app, const shell::Invoke&,
                                                    shell::Responder out) {
                command_worker().submit([app, run, out] {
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
    return {
        serialized("corvanta_sidecar_status",
                   [](const shell::AppHandle& app) { return as_json(sidecar::build_status(app, std::nullopt)); }),
        serialized("start_corvanta_sidecar",
                   [](const shell::AppHandle& app) { return as_json(sidecar::start_corvanta_sidecar(app)); }),
        serialized("stop_corvanta_sidecar",
                   [](const shell::AppHandle& app) -> Result<Json> {
                       if (auto stopped = sidecar::stop_corvanta_sidecar_process(); !stopped)
                           return fail(stopped.error());
                       return as_json(sidecar::build_status(app, std::nullopt));
                   }),
        serialized("request_desktop_restart",
                   [](const shell::AppHandle& app) -> Result<Json> {
                       shell::request_restart(app);
                       return nullptr;
                   }),
    };
}

}  // namespace corvanta
