// "plugin:deep-link|…": the configured link schemes and the current links.

#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "facilities/deep_link.hpp"

namespace corvanta::shell {

namespace {

constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// One application per process, so one record of its links.
deep_link::CurrentLinks& current_links() {
    // Built on the first call, which C++ makes thread-safe; the command and take_in_deep_link both
    // reach this same record.
    static deep_link::CurrentLinks links;
    return links;
}

std::vector<std::string> configured_schemes(const AppHandle& app) {
    return {std::string(application_context(app).config->deep_link_scheme)};
}

}  // namespace

Plugin deep_link_plugin() {
    return Plugin{
        .name = "deep-link",
        .init = [](const AppHandle& app) -> Status {
            // The process's own command line takes the same path as any other, so a link given at
            // launch is already current once initialisation ends.
            take_in_deep_link(app, arguments(app));
            return {};
        },
        .commands =
            {
                {"get_current",
                 [](const AppHandle&, const Invoke&, Responder out) {
                     // A copy taken under the record's lock. With no links recorded the page gets
                     // null rather than an empty array.
                     const auto links = current_links().get();
                     out.resolve(links ? Json(*links) : Json(nullptr));
                 }},
            },
    };
}

void take_in_deep_link(const AppHandle& app, const std::vector<std::string>& args) {
    const std::vector<std::string> schemes = configured_schemes(app);
    // Needs exactly two arguments, the program path and the link; otherwise, or when the scheme is
    // not ours, the earlier links stay and no event goes out.
    auto link = deep_link::link_from_arguments(args, schemes);
    if (!link) return;
    // Stored before the event is emitted, so a listener that reacts by asking for get_current
    // finds this link. It replaces the previous list instead of growing it.
    current_links().replace({*link});
    (void)emit(app, kNewUrlEvent, Json::array({*link}));
}

void on_deep_link_opened(const AppHandle& app, std::function<void(const Json& urls)> handler) {
    listen_native(app, std::string(kNewUrlEvent), std::move(handler));
}

Status register_deep_link_schemes(const AppHandle& app) {
    const config::Config& config = *application_context(app).config;
    auto settings =
        deep_link::settings_for(app.path(), std::string(config.product_name), {std::string(config.deep_link_scheme)});
    // Without settings nothing is registered, and the caller gets the reason.
    if (!settings) return fail(settings.error());
    return deep_link::register_schemes(*settings);
}

}  // namespace corvanta::shell
