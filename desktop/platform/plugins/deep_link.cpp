// "plugin:deep-link|…": the configured link schemes and the current links.

#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "facilities/deep_link.hpp"

namespace corvanta::shell {

Plugin deep_link_plugin() {
    return Plugin{
        .name = "deep-link",
        .commands =
            {
                // Links are taken in by a later part of the facility; until
                // then no link has arrived, which the page reads as null.
                {"get_current", [](const AppHandle&, const Invoke&, Responder out) { out.resolve(nullptr); }},
            },
    };
}

Status register_deep_link_schemes(const AppHandle& app) {
    const config::Config& config = *application_context(app).config;
    auto settings = deep_link::settings_for(app.path(), std::string(config.product_name),
                                            {std::string(config.deep_link_scheme)});
    if (!settings) return fail(settings.error());
    return deep_link::register_schemes(*settings);
}

}  // namespace corvanta::shell
