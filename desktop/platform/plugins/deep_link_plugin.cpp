// "plugin:deep-link|…": the configured link schemes and the current links.

#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "facilities/deep_link.hpp"

namespace corvanta::shell {

namespace {

constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

std::vector<std::string> configured_schemes(const AppHandle& app) {
    return {std::string(application_context(app).config->deep_link_scheme)};
}

}  // namespace

// Both lambdas keep a reference to `links`, not a copy, so the caller's object must outlive the
// plugin and its commands.
Plugin deep_link_plugin(deep_link::CurrentLinks& links) {
    return Plugin{
        .name = "deep-link",
        .init = [&links](const AppHandle& app) -> Status {
            take_in_deep_link(app, links, arguments(app));
            return {};
        },
        .commands =
            {
                {"get_current", answering([&links](const AppHandle&, const Invoke&) -> Result<Json> {
                     // Null means no links are recorded; after a link is taken in, the answer is
                     // an array holding just that one.
                     const auto current = links.get();
                     return current ? Json(*current) : Json(nullptr);
                 })},
            },
    };
}

void take_in_deep_link(const AppHandle& app, deep_link::CurrentLinks& links, const std::vector<std::string>& args) {
    const std::vector<std::string> schemes = configured_schemes(app);
    auto link = deep_link::link_from_arguments(args, schemes);
    if (!link) return;
    // Recorded first and announced second, so the event never runs ahead of what get_current
    // answers.
    links.replace({*link});
    (void)emit(app, kNewUrlEvent, Json::array({*link}));
}

// The payload is the array emitted above, with a single link in it.
void on_deep_link_opened(const AppHandle& app, std::function<void(const Json& urls)> handler) {
    listen_native(app, std::string(kNewUrlEvent), std::move(handler));
}

Status register_deep_link_schemes(const AppHandle& app) {
    const config::Config& config = *application_context(app).config;
    // CORVANTA_TRY returns early with the error from settings_for, so registration only starts
    // with complete settings.
    return deep_link::register_schemes(CORVANTA_TRY(
        deep_link::settings_for(app.path(), std::string(config.product_name), {std::string(config.deep_link_scheme)})));
}

}  // namespace corvanta::shell
