#include "program/program.hpp"

#include "base/log.hpp"
#include "corvanta.conf.hpp"
#include "plugins/plugins.hpp"
#include "program/desktop_menu.hpp"
#include "sidecar/sidecar.hpp"
#include "update_policy/update_policy.hpp"
#include "updater/facility.hpp"

#include <format>

namespace corvanta {

namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;
// The exit status of a start whose application context could not be loaded:
// apart from the 1 of the other fatal stops, so a launcher can tell a broken
// build from a failure of this machine.
constexpr int kContextFailedExitStatus = 101;
// Tells the page that the server under its frame has died, with the record
// whose error is the exit message.
constexpr std::string_view kSidecarExitedEvent = "corvanta://sidecar-exited";

Status setup_hook(const AppHandle& app) {
    const std::string_view main_window = main_window_label(app);
    if (shell::has_webview_window(app, main_window)) {
        // The boot page draws its own title bar and window controls.
        CORVANTA_TRY(shell::set_decorations(app, main_window, false));
    }
    // The desktop's tools can be slow; the window must not wait for them.
    shell::run_in_background("registering the link scheme", [app] {
        if (auto status = shell::register_deep_link_schemes(app); !status) {
            log_line(std::format("Could not register corvanta:// scheme: {}", status.error()));
        }
    });
    shell::on_deep_link_opened(app, [app](const Json& urls) { link_open_handler(app, urls); });
    sidecar::on_managed_exit([app](std::string message) {
        (void)shell::emit(app, kSidecarExitedEvent,
                          sidecar::to_json(sidecar::status_with_health(app, std::nullopt, std::move(message))));
    });
    return {};
}

void exit_hook(const AppHandle&, shell::RunEvent event) {
    if (event == shell::RunEvent::Exit) (void)sidecar::stop_corvanta_sidecar_process();
}

}  // namespace

shell::Builder assemble(ProgramState& state, const shell::Context& context) {
    shell::Builder builder;
    // The registration order is the initialisation order; keep it here alone.
    // The menu and its handler are only recorded here; the single-instance
    // facility is the first plugin to start, so in a second copy it ends the
    // process before anything after it starts.
    builder.menu(build_desktop_menu)
        .on_menu_event(handle_desktop_menu_event)
        .plugin(shell::single_instance_plugin(state.links, second_start_handler))
        .plugin(shell::deep_link_plugin(state.links))
        .plugin(shell::opener_plugin())
        .plugin(shell::autostart_plugin())
        .plugin(shell::updater_plugin(update_policy(*context.config),
                                      [&state](const AppHandle& app, const shell::UpdateEvents& events) {
                                          const std::string_view running =
                                              shell::application_context(app).config->version;
                                          return keep_copy_before_update(state, app, running, events);
                                      }))
        // The server's start begins while the web engine and the window are
        // still being made, so that both come up together. It comes after
        // the plugins: by then a second copy has handed over and ended, and
        // no facility can fail to start and end the program with the server
        // already on its way.
        .after_plugins([&state](const AppHandle& app) {
            if constexpr (CORVANTA_EARLY_START) begin_early_start(state, app);
        })
        .setup(setup_hook)
        .commands(program_commands(state));
    return builder;
}

void run() {
    // The trust store's variables change the environment, which is safe only
    // while no other thread can read it: before the first one starts.
    updater::ensure_ca_environment();
    // The process ends inside the application's run without unwinding, so
    // the state lasts to the very end, as the application does.
    ProgramState state;
    auto context = shell::load_context_on_thread(kContextStackSize);
    if (!context) shell::fatal(std::format("unable to create thread with 8MiB stack: {}", context.error()));
    if (!*context) {
        write_error_line("the generated context failed during creation");
        std::_Exit(kContextFailedExitStatus);
    }

    auto app = assemble(state, **context).build(**context);
    if (!app) shell::fatal(std::format("error while building Corvanta Desktop: {}", app.error()));
    app->run(exit_hook);
}

}  // namespace corvanta
