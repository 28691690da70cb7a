/*
 * Turns page calls for the opener, autostart and deep-link facilities into calls on those
 * facilities. Each plugin's command function compares the command name, returns false without
 * answering when it is not its own, and otherwise settles the responder and returns true, even for
 * a rejection. The last function serves the program rather than the page: it registers the
 * configured link scheme and hands back a status.
 */
#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "facilities/autostart.hpp"
#include "facilities/deep_link.hpp"
#include "facilities/opener.hpp"


namespace corvanta::shell {

namespace {

void answer(const Responder& responder, const Status& status) {
    if (status) {
        responder.resolve(nullptr);
    } else {
        responder.reject(status.error());
    }
}

// A value of the wrong type counts as absent: {"with": 5} gives the same empty result as leaving
// "with" out. Callers that need the argument must check for that themselves.
std::optional<std::string> string_argument(const Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Plugin opener_plugin() {
    return Plugin{
        .name = "opener",
        .commands =
            [](const AppHandle&, const Invoke& call, Responder responder) {
                if (facility_command(call, "opener") != "open_url") return false;
                auto url = string_argument(call, "url");
                if (!url) {
                    responder.reject("invalid args `url` for command `open_url`: expected a string");
                    return true;
                }
                answer(responder, opener::open_url(*url, string_argument(call, "with")));
                return true;
            },
    };
}

Plugin autostart_plugin() {
    return Plugin{
        .name = "autostart",
        .commands =
            [](const AppHandle& app, const Invoke& call, Responder responder) {
                const std::string_view name = facility_command(call, "autostart");
                // Unknown names leave here before the settings are built, so a failure to build
                // them is reported only for the three known commands.
                if (name != "enable" && name != "disable" && name != "is_enabled") return false;
                auto settings = autostart::settings_for(app.path(), std::string(config::kConfig.product_name));
                if (!settings) {
                    responder.reject(settings.error());
                } else if (name == "is_enabled") {
                    auto enabled = autostart::is_enabled(*settings);
                    // The first test is whether the query worked, not whether autostart is on: a
                    // successful "off" resolves with false.
                    enabled ? responder.resolve(*enabled) : responder.reject(enabled.error());
                } else {
                    answer(responder, name == "enable" ? autostart::enable(*settings) : autostart::disable(*settings));
                }
                return true;
            },
    };
}

Plugin deep_link_plugin() {
    return Plugin{
        .name = "deep-link",
        .commands =
            [](const AppHandle&, const Invoke& call, Responder responder) {
                if (facility_command(call, "deep-link") != "get_current") return false;
                // Links are taken in by a later part of the facility; until
                // then no link has arrived, which the page reads as null.
                responder.resolve(nullptr);
                return true;
            },
    };
}

// Nothing is registered when the settings cannot be built; that error goes to the caller instead.
Status register_deep_link_schemes(const AppHandle& app) {
    auto settings = deep_link::settings_for(app.path(), std::string(config::kConfig.product_name),
                                            {std::string(config::kConfig.deep_link_scheme)});
    if (!settings) return fail(settings.error());
    return deep_link::register_schemes(*settings);
}

}  // namespace corvanta::shell
