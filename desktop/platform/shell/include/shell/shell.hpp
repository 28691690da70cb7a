#pragma once
// The webview window shell: what the program's own code sees of the platform.
// Nothing here exposes GTK or WebKit; the shell's own .cpp files hold the toolkit code.

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "shell/channel.hpp"
#include "shell/commands.hpp"
#include "shell/fatal.hpp"
#include "shell/menu.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::config {
struct Config;
struct WindowConfig;
}  // namespace corvanta::config
namespace corvanta::assets {
struct AssetSet;
}

namespace corvanta::shell {

enum class RunEvent { ExitRequested, Exit };
using ExitHook = std::function<void(const AppHandle&, RunEvent)>;
using SetupHook = std::function<Status(const AppHandle&)>;
using StartStep = std::function<void(const AppHandle&)>;

// A facility: initialised in registration order while the application is
// built; serves the commands "plugin:<name>|<command name>".
struct Plugin {
    std::string name;
    std::function<Status(const AppHandle&)> init;
    std::vector<Command> commands;
    std::function<void(const AppHandle&, RunEvent)> on_event;
    // Lets go of a resource the facility handed to a page (an update found by
    // a check, say): true when `rid` was one of its own.
    std::function<bool(std::int64_t rid)> close_resource;
};

// The application context: the compiled-in data, loaded once at start.
struct Context {
    const config::Config* config = nullptr;
    const assets::AssetSet* assets = nullptr;
};

[[nodiscard]] const Context& application_context(const AppHandle& app);

// Loads the application context on a thread of its own with the given stack
// size. The context; nothing when loading failed abnormally; or the system's
// error text when the thread could not be started.
[[nodiscard]] Result<std::optional<Context>> load_context_on_thread(size_t stack_size);

class App;

class Builder {
public:
    // The menu bar of every window: built once, after the event loop exists
    // and before any plugin initialises; its error fails the build.
    Builder& menu(MenuBuilder builder);
    Builder& on_menu_event(MenuEventHandler handler);
    Builder& plugin(Plugin plugin);
    // The program's first step of its own, run once every plugin has
    // initialised and before the web engine and the window are made. Only
    // the running copy gets there: a second start has handed over and ended
    // inside the single-instance plugin.
    Builder& after_plugins(StartStep step);
    Builder& setup(SetupHook hook);
    // The program's own commands, called by their bare names.
    Builder& commands(std::vector<Command> commands);
    // Every command name the application will serve: the shell's own
    // facilities, the plugins' and the program's. Needs no display.
    [[nodiscard]] std::vector<std::string> served_commands() const;
    // Initialises the plugins in registration order (the first failure
    // wins), then takes the step after them.
    [[nodiscard]] Result<App> build(Context context);

private:
    std::vector<Plugin> plugins_;
    std::vector<Command> program_commands_;
    StartStep after_plugins_;
    SetupHook setup_;
    MenuBuilder menu_builder_;
    MenuEventHandler menu_handler_;
};

class App {
public:
    explicit App(std::unique_ptr<Shell> shell);
    App(App&&) noexcept;
    ~App();
    [[nodiscard]] AppHandle handle() const;
    // Runs the event loop; the process ends inside, never returning.
    [[noreturn]] void run(ExitHook exit_hook);

private:
    std::unique_ptr<Shell> shell_;
};

// A command whose arguments are read on the UI thread and whose work then
// runs on a thread of its own (`what` names it in the log). A failure of
// either answers the call, and so does the work's value.
using Work = std::function<Result<Json>()>;
using PrepareWork = std::function<Result<Work>(const AppHandle&, const Invoke&)>;
[[nodiscard]] Handler answering_in_background(std::string what, PrepareWork prepare);

// Windows, addressed by label. Requests made off the UI thread are posted to it.
[[nodiscard]] bool has_webview_window(const AppHandle& app, std::string_view label);
[[nodiscard]] Status set_decorations(const AppHandle& app, std::string_view label, bool decorated);
[[nodiscard]] Status unminimize(const AppHandle& app, std::string_view label);
[[nodiscard]] Status show(const AppHandle& app, std::string_view label);
// Raises the window and gives it the input focus, with a timestamp that a
// window manager's focus-stealing prevention accepts.
[[nodiscard]] Status set_focus(const AppHandle& app, std::string_view label);

// The process's command line as the facilities read it, the program path
// first (the test build's driver flag is left out).
[[nodiscard]] std::vector<std::string> arguments(const AppHandle& app);

// Flushes the C library's streams and ends the process with `status`; for a
// copy that ends while it is being built, before any window or web process.
[[noreturn]] void exit_now(const AppHandle& app, int status);

// Emits an event to every view that listens and to native listeners.
[[nodiscard]] Status emit(const AppHandle& app, std::string_view event, const Json& payload);
void listen_native(const AppHandle& app, std::string event, std::function<void(const Json&)> handler);

// Sets the restart flag and asks the event loop to exit; after the exit hook
// has run, the shell starts the program again with the same arguments.
void request_restart(const AppHandle& app);

}  // namespace corvanta::shell
