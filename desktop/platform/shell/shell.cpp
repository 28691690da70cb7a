#include "shell_impl.hpp"

#include "assets/assets.hpp"
#include "corvanta.conf.hpp"
#include "facilities/opener.hpp"
#include "ui_thread.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <format>
#include <iostream>

extern char** environ;

namespace corvanta::shell {

namespace {

constexpr std::string_view kAssetScheme = "corvanta-app";

Shell* shell_of(const AppHandle& app) { return app.shell(); }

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

}  // namespace

// ---------------------------------------------------------------------------
// Builder and App

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

Result<App> Builder::build(Context context) {
    std::vector<std::string> args = read_process_arguments();
    // The driver's flag belongs to the test build alone; the program itself takes no options.
    const bool automation = kBuildVariant.automation && std::ranges::find(args, "--automation") != args.end();
    adopt_ui_thread();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    auto shell = std::make_unique<Shell>(context, std::move(plugins_), std::move(setup_), std::move(invoke_handler_),
                                         std::move(args), automation);
    if (auto status = shell->init_plugins(); !status) return fail(status.error());
    return App(std::move(shell));
}

App::App(std::unique_ptr<Shell> shell) : shell_(std::move(shell)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return shell_->handle(); }

void App::run(ExitHook exit_hook) { shell_->run(std::move(exit_hook)); }

void fatal(std::string_view message) {
    std::cerr << message << std::endl;
    std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Shell

Shell::Shell(Context context, std::vector<Plugin> plugins, SetupHook setup, CommandHandler invoke_handler,
             std::vector<std::string> args, bool automation)
    : context_(context),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      invoke_handler_(std::move(invoke_handler)),
      args_(std::move(args)),
      automation_(automation),
      paths_(PathService::discover()) {
    loop_ = g_main_loop_new(nullptr, FALSE);
}

Shell::~Shell() { g_main_loop_unref(loop_); }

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
        create_windows();
        if (setup_) {
            Status status;
            try {
                status = setup_(handle());
            } catch (const std::exception& error) {
                status = fail(error.what());
            }
            if (!status) fatal(std::format("Failed to setup app: {}", status.error()));
        }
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
            std::cerr << "[corvanta-desktop] exit hook failed: " << error.what() << std::endl;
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
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        const std::string exe = current_executable().value_or(args_.front()).string();
        std::vector<char*> argv;
        for (std::string& arg : args_) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (int error = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ); error != 0) {
            std::cerr << "[corvanta-desktop] Could not restart: " << os_error_text(error) << std::endl;
            status = 1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // Tearing WebKit down object by object buys nothing at exit and can stall.
    std::_Exit(status);
}

void Shell::create_windows() { create_window(context_.config->main_window); }

namespace {

gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (view->last_press) gdk_event_free(view->last_press);
    view->last_press = gdk_event_copy(event);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    view->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    view->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no subscriptions and no channels.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* view = static_cast<View*>(data);
    view->listeners.clear();
    view->channels.clear();
}

// Links meant for a new window (target="_blank", or a click with Ctrl or
// Shift held) open in the user's default application when their address is
// one the opener may open; the view itself never opens a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool plain_left_click = webkit_navigation_action_get_mouse_button(action) == 1 &&
                                  (modifiers & (GDK_MOD1_MASK | GDK_META_MASK)) == 0;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (plain_left_click && webkit_navigation_action_is_user_gesture(action) && uri != nullptr) {
        const std::string_view address(uri);
        for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
            if (!address.starts_with(scheme)) continue;
            if (auto opened = opener::open_url(address, std::nullopt); !opened) {
                std::cerr << "[corvanta-desktop] Could not open " << address << ": " << opened.error() << std::endl;
            }
            break;
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    View* view = shell->find_view("main");
    return view ? view->webview : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "corvanta-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    auto served = assets::serve(*shell->context().assets, webkit_uri_scheme_request_get_path(request));
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer owner) { delete static_cast<std::string*>(owner); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void Shell::on_window_destroyed(GtkWidget* window, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    auto* view = static_cast<View*>(g_object_get_data(G_OBJECT(window), "corvanta-view"));
    if (view->last_press) gdk_event_free(view->last_press);
    std::erase_if(shell->views_, [view](const auto& owned) { return owned.get() == view; });
    // Closing the last window ends the application.
    if (shell->views_.empty()) shell->request_exit();
}

void Shell::register_schemes() {
    web_context_ = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {"corvanta-app", "corvanta-ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), serve_asset, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, "corvanta-ipc", serve_ipc, this, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

void Shell::create_window(const config::WindowConfig& settings) {
    auto view = std::make_unique<View>();
    view->label = std::string(settings.label);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge = std::format("{}({});", kBridgeScript, Json(view->label).dump());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                 "user-content-manager", content, "is-controlled-by-automation",
                                                 automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view->window = GTK_WINDOW(window);
    gtk_window_set_title(view->window, std::string(settings.title).c_str());
    gtk_window_set_default_size(view->window, settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(view->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(view->window, settings.resizable);
    gtk_window_set_decorated(view->window, settings.decorations);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view->webview), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    View* raw = view.get();
    g_signal_connect(view->webview, "button-press-event", G_CALLBACK(on_button_press), raw);
    g_signal_connect(view->webview, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view->webview, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    g_object_set_data(G_OBJECT(window), "corvanta-view", raw);
    views_.push_back(std::move(view));

    const std::string url = context_.config->dev_url ? std::string(*context_.config->dev_url)
                                                     : std::format("{}://localhost/", kAssetScheme);
    webkit_web_view_load_uri(raw->webview, url.c_str());
    if (settings.visible) gtk_widget_show_all(window);
    if (settings.focus) gtk_window_present(raw->window);
}

View* Shell::find_view(std::string_view label) {
    for (auto& view : views_) {
        if (view->label == label) return view.get();
    }
    return nullptr;
}

View* Shell::find_view(WebKitWebView* webview) {
    for (auto& view : views_) {
        if (view->webview == webview) return view.get();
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
// Events

void Shell::emit_now(std::string_view event, const Json& payload) {
    const std::string payload_text = payload.dump();
    for (auto& view : views_) {
        for (const auto& [id, listener] : view->listeners) {
            if (listener.event != event) continue;
            const std::string script =
                std::format("window.__CORVANTA_SHELL_EVENT__&&window.__CORVANTA_SHELL_EVENT__({},{});",
                            listener.handler, payload_text);
            webkit_web_view_evaluate_javascript(view->webview, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    }
    std::vector<std::function<void(const Json&)>> handlers;
    {
        std::lock_guard lock(native_listeners_mutex_);
        auto [first, last] = native_listeners_.equal_range(event);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
    }
    for (auto& handler : handlers) handler(payload);
}

void Shell::add_native_listener(std::string event, std::function<void(const Json&)> handler) {
    std::lock_guard lock(native_listeners_mutex_);
    native_listeners_.emplace(std::move(event), std::move(handler));
}

void Shell::notify_channel(const std::string& label, uint64_t id) {
    View* view = find_view(label);
    if (!view) return;
    const std::string script =
        std::format("window.__CORVANTA_SHELL_NOTIFY__&&window.__CORVANTA_SHELL_NOTIFY__({});", id);
    webkit_web_view_evaluate_javascript(view->webview, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void Channel::send(Json message) const {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->messages.push_back(std::move(message));
    }
    auto* shell = queue_->shell;
    run_on_ui_thread([shell, label = queue_->window_label, id = queue_->id] { shell->notify_channel(label, id); });
}

Result<Channel> channel_argument(const AppHandle& app, const Invoke& call, std::string_view key) {
    Shell* shell = shell_of(app);
    const auto it = call.args.find(key);
    if (!shell || it == call.args.end() || !it->is_object() || !it->contains("__corvantaChannel") ||
        !(*it)["__corvantaChannel"].is_number_unsigned()) {
        return fail(std::format("invalid args `{}` for command `{}`: expected a channel", key, call.command));
    }
    View* view = shell->find_view(call.window_label);
    if (!view) return fail("the window that sent the command is gone");
    const uint64_t id = (*it)["__corvantaChannel"].get<uint64_t>();
    auto queue = std::make_shared<Channel::Queue>();
    queue->id = id;
    queue->window_label = call.window_label;
    queue->shell = shell;
    view->channels[id] = queue;
    return Channel(std::move(queue));
}

// ---------------------------------------------------------------------------
// Operations for the program's own code

namespace {

// Runs a window request on the UI thread; from elsewhere it is posted and
// reported as done, since nobody waits for its outcome.
Status with_window(const AppHandle& app, std::string_view label, std::function<void(View&)> request) {
    Shell* shell = shell_of(app);
    if (!shell) return fail("no running shell");
    if (on_ui_thread()) {
        View* view = shell->find_view(label);
        if (!view) return fail(std::format("window not found: {}", label));
        request(*view);
        return {};
    }
    post_to_ui_thread([shell, label = std::string(label), request = std::move(request)] {
        if (View* view = shell->find_view(label)) request(*view);
    });
    return {};
}

}  // namespace

std::string_view facility_command(const Invoke& call, std::string_view facility) {
    std::string_view name = call.command;
    if (!name.starts_with("plugin:")) return {};
    name.remove_prefix(7);
    if (!name.starts_with(facility) || name.substr(facility.size(), 1) != "|") return {};
    return name.substr(facility.size() + 1);
}

bool has_webview_window(const AppHandle& app, std::string_view label) {
    Shell* shell = shell_of(app);
    return shell && on_ui_thread() && shell->find_view(label) != nullptr;
}

Status set_decorations(const AppHandle& app, std::string_view label, bool decorated) {
    return with_window(app, label, [decorated](View& view) { gtk_window_set_decorated(view.window, decorated); });
}

Status emit(const AppHandle& app, std::string_view event, const Json& payload) {
    Shell* shell = shell_of(app);
    if (!shell) return fail("no running shell");
    run_on_ui_thread([shell, event = std::string(event), payload] { shell->emit_now(event, payload); });
    return {};
}

void listen_native(const AppHandle& app, std::string event, std::function<void(const Json&)> handler) {
    if (Shell* shell = shell_of(app)) shell->add_native_listener(std::move(event), std::move(handler));
}

void request_restart(const AppHandle& app) {
    if (Shell* shell = shell_of(app)) run_on_ui_thread([shell] { shell->request_restart(); });
}

const Context& application_context(const AppHandle& app) { return shell_of(app)->context(); }

}  // namespace corvanta::shell
