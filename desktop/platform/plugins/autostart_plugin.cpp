// "plugin:autostart|…": launch at login, with the default launcher kind and
// no extra arguments for the program started at login.

#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "facilities/autostart.hpp"

namespace corvanta::shell {

namespace {

// What a step on the entry answers: its value, or null for a plain success.
Result<Json> answer_of(Status done) {
    CORVANTA_TRY(std::move(done));
    return nullptr;
}
Result<Json> answer_of(Result<bool> value) { return CORVANTA_TRY(std::move(value)); }

// A command that acts on the launch-at-login entry of this program.
template <class Act>
Command autostart_command(std::string name, Act act) {
    return Command{std::move(name), answering([act](const AppHandle& app, const Invoke&) -> Result<Json> {
                       const autostart::Settings settings = CORVANTA_TRY(autostart::settings_for(
                           app.path(), std::string(application_context(app).config->product_name)));
                       return answer_of(act(settings));
                   })};
}

}  // namespace

Plugin autostart_plugin() {
    return Plugin{
        .name = "autostart",
        .commands =
            {
                autostart_command("enable", autostart::enable),
                autostart_command("disable", autostart::disable),
                autostart_command("is_enabled", autostart::is_enabled),
            },
    };
}

}  // namespace corvanta::shell
