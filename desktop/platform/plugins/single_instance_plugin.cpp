// The single-instance facility as a plugin: no commands, only its start and
// its end.

#include "plugins/plugins.hpp"

#include "base/log.hpp"
#include "corvanta.conf.hpp"
#include "facilities/single_instance.hpp"

#include <format>

namespace corvanta::shell {

Plugin single_instance_plugin(deep_link::CurrentLinks& links, SecondStartHandler on_second_start) {
    // The outer pointer exists before the service does, so both closures below can share one slot:
    // the start-up step fills it and the exit event reads it.
    auto service = std::make_shared<std::unique_ptr<single_instance::Service>>();
    return Plugin{
        .name = "single-instance",
        .init = [service, &links, on_second_start = std::move(on_second_start)](const AppHandle& app) -> Status {
            const auto names = single_instance::names_for(application_context(app).config->identifier);
            // Runs for a later start of the program, with that start's arguments and folder. Links
            // are taken in first, so the program's handler finds them already recorded. `links` is
            // held by reference and must outlive the service; the handler may be empty.
            const auto callback = [app, &links, on_second_start](std::vector<std::string> args, std::string cwd) {
                take_in_deep_link(app, links, args);
                if (on_second_start) on_second_start(app, args, cwd);
            };
            auto started =
                single_instance::start(names, arguments(app), single_instance::working_directory(), callback);
            // Three outcomes: this copy now holds the service, another copy has taken over the
            // start, or no service could be had. The last is only logged, and start-up goes on.
            if (auto* running = std::get_if<std::unique_ptr<single_instance::Service>>(&started)) {
                *service = std::move(*running);
            } else if (std::holds_alternative<single_instance::HandedOver>(started)) {
                // The running copy has our start; nothing after this plugin may initialise here.
                exit_now(app, 0);
            } else {
                log_line(std::format("Running without the single-instance service: {}",
                                     std::get<single_instance::Unavailable>(started).error));
            }
            return {};
        },
        .on_event =
            [service](const AppHandle&, RunEvent event) {
                // The slot is still null when the service was unavailable, hence the second test.
                if (event == RunEvent::Exit && *service) (*service)->release();
            },
    };
}

}  // namespace corvanta::shell
