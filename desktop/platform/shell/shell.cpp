// The shell's lifecycle: start, the event loop, exit and restart, and what
// the program's own code asks of the running shell as a whole.

#include "shell_impl.hpp"

#include "menu_bar.hpp"
#include "web_context.hpp"

#include "corvanta.conf.hpp"
#include "ui_thread.hpp"

#include "base/log.hpp"
#include "base/process.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <format>

namespace corvanta::shell {

Shell::Shell(Context context, std::vector<Plugin> plugins, std::vector<Command> program_commands, SetupHook setup,
             std::vector<std::string> args, bool automation)
    : context_(context),
      plugins_(std::move(plugins)),
      commands_(command_table(plugins_, program_commands)),
      setup_(std::move(setup)),
      args_(std::move(args)),
      automation_(automation),
      paths_(PathService::discover()),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

Shell::~Shell() { g_main_loop_unref(loop_); }

Shell* shell_of(const AppHandle& app) { return app.shell(); }

std::vector<std::string> Shell::facility_arguments() const {
    std::vector<std::string> args = args_;
    // The driver puts its flag ahead of a test's own arguments; the
    // facilities see the command line the shipped program would have had.
    if (automation_) {
        if (auto flag = std::find(args.begin() + 1, args.end(), "--automation"); flag != args.end()) args.erase(flag);
    }
    return args;
}

Status Shell::init_plugins() {
    const AppHandle app = handle();
    for (const Plugin& plugin : plugins_) {
        if (!plugin.init) continue;
        if (auto status = plugin.init(app); !status) {
            return fail(std::format("plugin {} failed to initialize: {}", plugin.name, status.error()));
        }
    }
    return {};
}

Status Shell::call_setup() {
    if (!setup_) return {};
    try {
        return setup_(handle());
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

void Shell::run(ExitHook exit_hook) {
    exit_hook_ = std::move(exit_hook);
    web_context_ = make_web_context({.folders = confinement::web_data_folders(paths_, context_.config->identifier),
                                     .confinement = confinement_.get(),
                                     .assets = context_.assets,
                                     .host = this,
                                     .automation = automation_,
                                     .driven_window = context_.config->main_window.label});
    post_to_ui_thread([this] {
        const config::WindowConfig& settings = context_.config->main_window;
        Window& window = create_window(settings);
        if (auto status = call_setup(); !status) fatal(std::format("Failed to setup app: {}", status.error()));
        // The window goes on screen only once setup has shaped it: a window
        // mapped with the toolkit's decorations and then stripped of them
        // keeps the decorated size for its restore from maximized.
        if (settings.visible) window.show(settings.focus);
    });
    loop_running_ = true;
    g_main_loop_run(loop_);
    loop_running_ = false;
    finish_and_exit();
}

void Shell::end_on_signals() {
    // A session manager's SIGTERM at logout, Ctrl+C in the terminal (SIGINT)
    // and a closed terminal (SIGHUP) end the program as closing its window
    // does: the facilities let go of what they hold and the exit hook stops
    // the server. They are taken on the main loop, where ending is safe; one
    // that comes while the program starts waits for the loop to run.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer shell) -> gboolean {
                static_cast<Shell*>(shell)->request_exit();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

void Shell::dispatch_run_event(RunEvent event) {
    const AppHandle app = handle();
    // Facilities hear the final exit first (the bus name goes before the server).
    for (const Plugin& plugin : plugins_) {
        if (plugin.on_event) plugin.on_event(app, event);
    }
    if (exit_hook_) {
        try {
            exit_hook_(app, event);
        } catch (const std::exception& error) {
            log_line(std::format("exit hook failed: {}", error.what()));
        }
    }
}

void Shell::request_exit() {
    if (exit_requested_ || !loop_running_) return;
    exit_requested_ = true;
    dispatch_run_event(RunEvent::ExitRequested);
    g_main_loop_quit(loop_);
}

void Shell::request_restart() {
    restart_ = true;
    // The event loop is already gone: clean up and relaunch right away.
    if (!loop_running_) finish_and_exit();
    // Otherwise the exit waits a moment, so that the answer to the command
    // that asked for it still reaches the page.
    g_timeout_add(
        100,
        [](gpointer shell) {
            static_cast<Shell*>(shell)->request_exit();
            return G_SOURCE_REMOVE;
        },
        this);
}

void Shell::finish_and_exit() {
    dispatch_run_event(RunEvent::Exit);
    std::fflush(nullptr);
    int status = 0;
    if (restart_) {
        // A fresh process, not exec: the new copy must not inherit this one's
        // descriptors (the display connection, the bus, sockets).
        const process::Command copy{.program = paths_.program().value_or(args_.front()),
                                    .args = {args_.begin() + 1, args_.end()},
                                    .arg0 = args_.front(),
                                    .input = process::Inherit{}};
        if (auto started = process::spawn(copy); !started) {
            log_line(std::format("Could not restart: {}", started.error()));
            status = 1;
        }
    }
    // Tearing WebKit down object by object buys nothing at exit and can stall.
    std::_Exit(status);
}

std::vector<std::string> arguments(const AppHandle& app) {
    Shell* shell = shell_of(app);
    return shell ? shell->facility_arguments() : std::vector<std::string>{};
}

void exit_now(const AppHandle&, int status) {
    // Nothing runs yet that needs an orderly end: no event loop, no window,
    // no web process. What is left is what every exit of ours does.
    std::fflush(nullptr);
    std::_Exit(status);
}

void request_restart(const AppHandle& app) {
    if (Shell* shell = shell_of(app)) run_on_ui_thread([shell] { shell->request_restart(); });
}

const Context& application_context(const AppHandle& app) { return shell_of(app)->context(); }

Host* host_of(const AppHandle& app) { return shell_of(app); }

// ---------------------------------------------------------------------------
// Windows

Window& Shell::create_window(const config::WindowConfig& settings) {
    GtkWidget* menu_bar = nullptr;
    if (menu_) {
        menu_bar = create_menu_bar(*menu_, [this, label = std::string(settings.label)](const MenuItem& item) {
            activate_menu_item(label, item);
        });
    }
    auto window = std::make_unique<Window>(
        settings, Window::Options{
                      .web_context = web_context_,
                      .bridge_script = std::format("{}({});", kBridgeScript, to_text(std::string(settings.label))),
                      .automation = automation_,
                      .on_destroyed = [this](Window& closed) { on_window_destroyed(closed); },
                      .menu_bar = menu_bar,
                  });
    Window& created = *windows_.emplace_back(std::move(window));
    created.load(page_url(*context_.config));
    return created;
}

void Shell::on_window_destroyed(Window& window) {
    std::erase_if(windows_, [&window](const auto& owned) { return owned.get() == &window; });
    // Closing the last window ends the application.
    if (windows_.empty()) request_exit();
}

Window* Shell::find_window(std::string_view label) {
    for (auto& window : windows_) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

Window* Shell::find_window(WebKitWebView* webview) {
    for (auto& window : windows_) {
        if (window->webview() == webview) return window.get();
    }
    return nullptr;
}

void Shell::for_each_window(const std::function<void(Window&)>& visit) {
    for (auto& window : windows_) visit(*window);
}

// ---------------------------------------------------------------------------
// The menu

void Shell::set_menu(MenuBar menu, MenuEventHandler handler) {
    menu_ = std::move(menu);
    menu_handler_ = std::move(handler);
}

void Shell::activate_menu_item(const std::string& window_label, const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Plain) {
        if (!menu_handler_) return;
        try {
            menu_handler_(handle(), MenuEvent{item.id});
        } catch (const std::exception& error) {
            log_line(std::format("the menu event handler failed: {}", error.what()));
        }
        return;
    }
    if (Window* window = find_window(window_label)) carry_out(*window, item);
}

// ---------------------------------------------------------------------------
// Events

Status emit(const AppHandle& app, std::string_view event, const Json& payload) {
    Shell* shell = shell_of(app);
    if (!shell) return fail("no running shell");
    run_on_ui_thread([shell, event = std::string(event), payload] { shell->events().emit_now(event, payload); });
    return {};
}

void listen_native(const AppHandle& app, std::string event, std::function<void(const Json&)> handler) {
    if (Shell* shell = shell_of(app)) shell->events().add_native_listener(std::move(event), std::move(handler));
}

// ---------------------------------------------------------------------------
// Commands

bool Shell::is_local_origin(std::string_view origin) const { return shell::is_local_origin(*context_.config, origin); }

void Shell::dispatch(const Invoke& call, Responder responder) {
    const auto found = commands_.find(call.command);
    if (found == commands_.end()) return responder.reject(std::format("Command {} not found", call.command));
    try {
        found->second(handle(), call, responder);
    } catch (const std::exception& error) {
        responder.reject(error.what());
    }
}

bool Shell::close_resource(std::int64_t rid) {
    return std::ranges::any_of(
        plugins_, [rid](const Plugin& plugin) { return plugin.close_resource && plugin.close_resource(rid); });
}

}  // namespace corvanta::shell
