#pragma once
// The shell's private state. Only the shell's own files include this; the
// include path of every other target stops at include/.

#include "confinement.hpp"
#include "events.hpp"
#include "gobject/ownership.hpp"
#include "host.hpp"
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

// The shell's own facilities: "window", "app", "event", "resources" and the
// channel fetch.
std::vector<Plugin> core_plugins();

class Shell final : public Host {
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

    [[nodiscard]] Window* find_window(std::string_view label) override;
    [[nodiscard]] Window* find_window(WebKitWebView* webview) override;
    void for_each_window(const std::function<void(Window&)>& visit) override;

    // Asks each facility in turn to let go of `rid`; true when one did.
    [[nodiscard]] bool close_resource(std::int64_t rid);

    // Exit requests from a closed last window, a restart or an ending signal.
    void request_exit();
    void request_restart();
    // From now on SIGTERM, SIGINT and SIGHUP become exit requests on the main loop.
    void end_on_signals();

    [[nodiscard]] bool is_local_origin(std::string_view origin) const override;
    void dispatch(const Invoke& call, Responder responder) override;
    Events& events() override { return events_; }

private:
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
    Events events_{*this};
};

Shell* shell_of(const AppHandle& app);

// The bridge script, compiled in from js/bridge.js.
extern const char kBridgeScript[];

}  // namespace corvanta::shell
