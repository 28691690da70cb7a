// "plugin:autostart|…": launch at login, with the default launcher kind and
// no extra arguments for the program started at login.

#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "facilities/autostart.hpp"

namespace corvanta::shell {

namespace {

// A command that acts on the launch-at-login entry of this program.
template <class Act>
Command autostart_command(std::string name, Act act) {
    return Command{std::move(name), [act](const AppHandle& app, const Invoke&, Responder out) {
                       auto settings = autostart::settings_for(
                           app.path(), std::string(application_context(app).config->product_name));
                       if (!settings) return out.reject(settings.error());
                       out.settle(act(*settings));
                   }};
}

}  // namespace

Plugin autostart_plugin() {
    return Plugin{
        .name = "autostart",
        .commands =
            {
                autostart_command("enable", autostart::enable),
                autostart_command("disable", autostart::disable),
                autostart_command("is_enabled",
                                  [](const autostart::Settings& settings) -> Result<Json> {
                                      return CORVANTA_TRY(autostart::is_enabled(settings));
                                  }),
            },
    };
}

}  // namespace corvanta::shell
