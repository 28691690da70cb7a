// The program's four commands.
//
// They are synchronous and never overlap, as the page expects, but they run
// on a worker thread of their own rather than on the UI thread: a start can
// wait a minute for the server, and the window must keep drawing meanwhile.

#include "base/serial_worker.hpp"
#include "lib/lib.hpp"
#include "sidecar/sidecar.hpp"

#include <array>
#include <algorithm>

namespace corvanta {

namespace {

void answer(const shell::Responder& responder, const Result<sidecar::CorvantaSidecarStatus>& status) {
    if (status) {
        responder.resolve(shell::Json::parse(sidecar::to_json(*status)));
    } else {
        responder.reject(status.error());
    }
}

void run_command(const shell::AppHandle& app, const std::string& command, const shell::Responder& responder) {
    if (command == "corvanta_sidecar_status") {
        answer(responder, sidecar::build_status(app, std::nullopt));
    } else if (command == "start_corvanta_sidecar") {
        answer(responder, sidecar::start_corvanta_sidecar(app));
    } else if (command == "stop_corvanta_sidecar") {
        if (auto stopped = sidecar::stop_corvanta_sidecar_process(); !stopped) {
            responder.reject(stopped.error());
            return;
        }
        answer(responder, sidecar::build_status(app, std::nullopt));
    } else {  // request_desktop_restart
        shell::request_restart(app);
        responder.resolve(nullptr);
    }
}

}  // namespace

bool dispatch_command(const shell::AppHandle& app, const shell::Invoke& call, shell::Responder responder) {
    static constexpr std::array<std::string_view, 4> kCommands = {
        "corvanta_sidecar_status", "start_corvanta_sidecar", "stop_corvanta_sidecar", "request_desktop_restart"};
    if (std::ranges::find(kCommands, call.command) == kCommands.end()) return false;

    static SerialWorker worker;
    worker.submit([app, command = call.command, responder = std::move(responder)] {
        try {
            run_command(app, command, responder);
        } catch (const std::exception& error) {
            responder.reject(error.what());
        }
    });
    return true;
}

}  // namespace corvanta
