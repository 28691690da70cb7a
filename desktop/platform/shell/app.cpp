// The application: builder, start-up, the event loop, exit and restart, and
// the operations the program's own code calls on the running shell.

#include "shell_impl.hpp"

#include "corvanta.conf.hpp"
#include "desktop.hpp"
#include "menu.hpp"
#include "present.hpp"
#include "ui_thread.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

#include <cstdio>
#include <format>

namespace corvanta::shell {

namespace {

constexpr std::string_view kAssetScheme = "corvanta-app";
constexpr std::string_view kIpcScheme = "corvanta-ipc";

// The program reads no options of its own, so the arguments are taken from
// the process rather than threaded through main.
std::vector<std::string> read_process_arguments() {
    std::vector<std::string> args;
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) {
        for (std::string_view rest(contents, length); !rest.empty();) {
            const size_t end = rest.find('\0');
            args.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        g_free(contents);
    }
    if (args.empty()) args.emplace_back("corvanta-desktop");
    return args;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer shell) {
    Window* main = static_cast<Shell*>(shell)->find_window("main");
    return main ? main->webview() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "corvanta-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session lives as long as the driver does; so does the shell.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell);
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder and App

CommandTable command_table(const std::vector<Plugin>& plugins, const std::vector<Command>& program_commands) {
    CommandTable table;
    const auto add = [&table](std::string name, const Handler& handler) {
        // Two entries for one name would make routing depend on order.
        if (!table.emplace(name, handler).second) throw std::logic_error("command registered twice: " + name);
    };
    for (const std::vector<Plugin>& group : {core_plugins(), plugins}) {
        for (const Plugin& plugin : group) {
            for (const Command& command : plugin.commands)
                add(std::format("plugin:{}|{}", plugin.name, command.name), command.handler);
        }
    }
    for (const Command& command : program_commands) add(command.name, command.handler);
    return table;
}

Builder& Builder::menu(MenuBuilder builder) {
    menu_builder_ = std::move(builder);
    return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::commands(std::vector<Command> commands) {
    std::ranges::move(commands, std::back_inserter(program_commands_));
    return *this;
}

std::vector<std::string> Builder::served_commands() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : command_table(plugins_, program_commands_)) names.push_back(name);
    return names;
}

Result<App> Builder::build(Context context) {
    std::vector<std::string> args = read_process_arguments();
    // The driver's flag belongs to the test build alone; the program itself takes no options.
    const bool automation = kBuildVariant.automation && std::ranges::find(args, "--automation") != args.end();
    // The probe starts a process and waits for it; it runs while GTK starts.
    auto confinement = std::async(std::launch::async, [paths = PathService::discover()] {
        try {
            confinement::Sources sources{.search_path = paths.search_path()};
            for (const auto& home : {paths.data_home(), paths.cache_home()})
                if (home) sources.engine_folders.push_back(*home);
            if (const auto display = env::get("WAYLAND_DISPLAY"); display && !display->empty())
                sources.engine_wayland_socket = env::get("XDG_RUNTIME_DIR").value_or("") + "/" + *display;
            return confinement::decide(sources);
        } catch (const std::exception& error) {
            return confinement::Decision{.reason = error.what()};
        }
    });
    adopt_ui_thread();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    adopt_desktop_identity(context.config->identifier);
    auto shell = std::make_unique<Shell>(context, std::move(plugins_), std::move(program_commands_), std::move(setup_),
                                         std::move(args), automation, std::move(confinement));
    if (menu_builder_) {
        auto menu = menu_builder_(shell->handle());
        if (!menu) return fail(menu.error());
        shell->set_menu(std::move(*menu), std::move(menu_handler_));
    }
    if (auto status = shell->init_plugins(); !status) return fail(status.error());
    // Only the running copy gets this far: a second start has handed over.
    follow_color_scheme();
    return App(std::move(shell));
}

App::App(std::unique_ptr<Shell> shell) : shell_(std::move(shell)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return shell_->handle(); }

void App::run(ExitHook exit_hook) { shell_->run(std::move(exit_hook)); }

void fatal(std::string_view message) {
    log_line(message);
    std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Shell: start, event loop, exit and restart

Shell::Shell(Context context, std::vector<Plugin> plugins, std::vector<Command> program_commands, SetupHook setup,
             std::vector<std::string> args, bool automation, std::future<confinement::Decision> confinement)
    : context_(context),
      plugins_(std::move(plugins)),
      commands_(command_table(plugins_, program_commands)),
      setup_(std::move(setup)),
      args_(std::move(args)),
      automation_(automation),
      confinement_(std::move(confinement)),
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

void Shell::run(ExitHook exit_hook) {
    exit_hook_ = std::move(exit_hook);
    register_schemes();
    post_to_ui_thread([this] {
        create_window(context_.config->main_window);
        if (!setup_) return;
        Status status;
        try {
            status = setup_(handle());
        } catch (const std::exception& error) {
            status = fail(error.what());
        }
        if (!status) fatal(std::format("Failed to setup app: {}", status.error()));
    });
    loop_running_ = true;
    g_main_loop_run(loop_);
    loop_running_ = false;
    finish_and_exit();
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

// ---------------------------------------------------------------------------
// Shell: the web context and windows

void Shell::register_schemes() {
    web_context_ = webkit_web_context_get_default();
    // Set before the first view, so that every web process starts confined
    // or none does.
    const confinement::Decision confined = confinement_.get();
    webkit_web_context_set_sandbox_enabled(web_context_, confined.confined);
    if (!confined.confined) log_line(std::format("The web content runs unconfined: {}", confined.reason));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (std::string_view scheme : {kAssetScheme, kIpcScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
    }
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme.data(), serve_asset, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, kIpcScheme.data(), serve_ipc, this, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        signals_.connect(web_context_, "automation-started", on_automation_started, this);
    }
}

void Shell::create_window(const config::WindowConfig& settings) {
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
    created.load(context_.config->dev_url ? std::string(*context_.config->dev_url)
                                          : std::format("{}://localhost/", kAssetScheme));
    if (settings.visible) created.show(settings.focus);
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

bool Shell::is_local_origin(std::string_view origin) const {
    if (origin == std::format("{}://localhost", kAssetScheme)) return true;
    // A development build's page comes from the development server instead.
    if (const auto& dev = context_.config->dev_url) {
        std::string_view url = *dev;
        if (url.ends_with('/')) url.remove_suffix(1);
        return origin == url;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Operations for the program's own code

namespace {

// Runs a window request on the UI thread; from elsewhere it is posted and
// reported as done, since nobody waits for its outcome.
Status with_window(const AppHandle& app, std::string_view label, std::function<void(Window&)> request) {
    Shell* shell = shell_of(app);
    if (!shell) return fail("no running shell");
    if (on_ui_thread()) {
        Window* window = shell->find_window(label);
        if (!window) return fail(std::format("window not found: {}", label));
        request(*window);
        return {};
    }
    post_to_ui_thread([shell, label = std::string(label), request = std::move(request)] {
        if (Window* window = shell->find_window(label)) request(*window);
    });
    return {};
}

}  // namespace

bool has_webview_window(const AppHandle& app, std::string_view label) {
    Shell* shell = shell_of(app);
    return shell && on_ui_thread() && shell->find_window(label) != nullptr;
}

Status set_decorations(const AppHandle& app, std::string_view label, bool decorated) {
    return with_window(app, label,
                       [decorated](Window& window) { gtk_window_set_decorated(window.gtk_window(), decorated); });
}

Status unminimize(const AppHandle& app, std::string_view label) {
    return with_window(app, label, [](Window& window) { gtk_window_deiconify(window.gtk_window()); });
}

Status show(const AppHandle& app, std::string_view label) {
    return with_window(app, label, [](Window& window) { gtk_widget_show(GTK_WIDGET(window.gtk_window())); });
}

Status set_focus(const AppHandle& app, std::string_view label) {
    return with_window(app, label, [](Window& window) { present_now(window.gtk_window()); });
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

}  // namespace corvanta::shell
