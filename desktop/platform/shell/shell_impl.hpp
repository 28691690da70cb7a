#pragma once
// The shell's private state. Only the shell's own files include this; the
// include path of every other target stops at include/.

#include "confinement.hpp"
#include "gobject/ownership.hpp"
#include "shell/shell.hpp"
#include "variant.hpp"
#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <future>
#include <map>
#include <mutex>

namespace corvanta::shell {

// Every served command by its full name ("plugin:window|minimize", or the
// program's bare "start_corvanta_sidecar"): the one table a call is routed by.
using CommandTable = std::map<std::string, Handler, std::less<>>;
[[nodiscard]] CommandTable command_table(const std::vector<Plugin>& plugins,
                                         const std::vector<Command>& program_commands);

// The shell's own facilities: "window", "app", "event", "resources" and the channel fetch.
std::vector<Plugin> core_plugins();

class Shell {
public:
    Shell(Context context, std::vector<Plugin> plugins, std::vector<Command> program_commands, SetupHook setup,
          std::vector<std::string> args, bool automation);
    ~Shell();

    AppHandle handle() { return AppHandle(paths_, this); }
    const Context& context() const { return context_; }
    [[nodiscard]] std::vector<std::string> facility_arguments() const;

    [[nodiscard]] Status init_plugins();
    // Whether web processes run confined, as it will be known before the first view.
    void confine_with(std::future<confinement::Decision> decision) { confinement_ = std::move(decision); }
    // The menu bar for every window created from now on.
    void set_menu(MenuBar menu, MenuEventHandler handler);
    [[noreturn]] void run(ExitHook exit_hook);

    [[nodiscard]] Window* find_window(std::string_view label);
    [[nodiscard]] Window* find_window(WebKitWebView* webview);

    // Asks each facility in turn to let go of `rid`; true when one did.
    [[nodiscard]] bool close_resource(std::int64_t rid);

    // Exit requests from a closed last window, a restart or an ending signal.
    void request_exit();
    void request_restart();
    // From now on SIGTERM, SIGINT and SIGHUP become exit requests on the main loop.
    void end_on_signals();

    // Events and channels; see events.cpp.
    void emit_now(std::string_view event, const Json& payload);
    void add_native_listener(std::string event, std::function<void(const Json&)> handler);
    void notify_channel(const std::string& label, uint64_t id);
    uint64_t next_id() { return next_id_++; }

    // Commands from pages, admitted by the permission check; see ipc.cpp.
    [[nodiscard]] bool is_local_origin(std::string_view origin) const;
    void dispatch(const Invoke& call, Responder responder);

private:
    void register_schemes();
    Window& create_window(const config::WindowConfig& settings);
    Status call_setup();
    void on_window_destroyed(Window& window);
    void activate_menu_item(const std::string& window_label, const MenuItem& item);
    void dispatch_run_event(RunEvent event);
    [[noreturn]] void finish_and_exit();

    Context context_;
    std::vector<Plugin> plugins_;
    CommandTable commands_;
    SetupHook setup_;
    std::vector<std::string> args_;
    bool automation_;
    // Asked once the plugins have started; needed before the first view.
    std::future<confinement::Decision> confinement_;
    // Resolved at start: by a restart, an update may have replaced the
    // running file, and /proc/self/exe then names it "… (deleted)".
    PathService paths_;
    ExitHook exit_hook_;
    std::optional<MenuBar> menu_;
    MenuEventHandler menu_handler_;

    WebKitWebContext* web_context_ = nullptr;  // lives as long as the process
    std::vector<std::unique_ptr<Window>> windows_;
    GMainLoop* loop_ = nullptr;
    bool loop_running_ = false;
    bool exit_requested_ = false;
    bool restart_ = false;
    uint64_t next_id_ = 1;

    std::mutex native_listeners_mutex_;
    std::multimap<std::string, std::function<void(const Json&)>, std::less<>> native_listeners_;

    SignalConnections signals_;  // last: disconnected first
};

Shell* shell_of(const AppHandle& app);

// Names `cache` as the folder GLib takes for the user's cache home, for the
// rest of the process, and leaves the environment as it was; see
// web_context.cpp. Call before anything in the process has asked GLib for
// that folder and while no other thread reads the environment.
void narrow_engine_cache_home(const std::filesystem::path& cache);

// The scheme handlers; see ipc.cpp and asset_scheme.cpp.
void serve_ipc(WebKitURISchemeRequest* request, gpointer shell);
void serve_asset(WebKitURISchemeRequest* request, gpointer shell);

// The bridge script, compiled in from js/bridge.js.
extern const char kBridgeScript[];

}  // namespace corvanta::shell
