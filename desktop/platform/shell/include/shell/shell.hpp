#pragma once
// The webview window shell: what the program's own code sees of the platform.
// Nothing here exposes GTK or WebKit; platform/*.cpp hold the toolkit code.

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "updater/version.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::config {
struct Config;
struct WindowConfig;
}
namespace corvanta::assets {
struct AssetSet;
}

namespace corvanta::shell {

using Json = nlohmann::ordered_json;

// One command call from a page, already admitted by the permission check.
struct Invoke {
    std::string command;
    Json args;  // always an object
    std::string window_label;
};

// Settles one command call. Copies share the call; the first answer wins and
// a call nobody answered is rejected when its last copy goes away, so every
// promise in the page settles. Safe to use from any thread.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void resolve(Json value) const;
    void reject(std::string error) const;

private:
    std::shared_ptr<State> state_;
};

// A page-side channel handed over in a command's arguments; messages reach
// the page's callback in the order they were sent. Safe from any thread.
class Channel {
public:
    struct Queue;
    explicit Channel(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    void send(Json message) const;

private:
    std::shared_ptr<Queue> queue_;
};

// The channel that argument `key` of a call refers to.
Result<Channel> channel_argument(const AppHandle& app, const Invoke& call, std::string_view key);

// The command's name within `facility` ("minimize" for "plugin:window|minimize"),
// or an empty name when the command belongs elsewhere.
std::string_view facility_command(const Invoke& call, std::string_view facility);

// Answers whether it served the command; an unserved one is rejected with
// "Command {} not found".
using CommandHandler = std::function<bool(const AppHandle&, const Invoke&, Responder)>;

enum class RunEvent { ExitRequested, Exit };
using ExitHook = std::function<void(const AppHandle&, RunEvent)>;
using SetupHook = std::function<Status(const AppHandle&)>;

// A facility: initialised in registration order while the application is
// built; serves the commands "plugin:<name>|…".
struct Plugin {
    std::string name;
    std::function<Status(const AppHandle&)> init;
    CommandHandler commands;
    std::function<void(const AppHandle&, RunEvent)> on_event;
};

// What the generated context routine produces: the compiled-in data.
struct Context {
    const config::Config* config = nullptr;
    const assets::AssetSet* assets = nullptr;
    updater::Version version;  // the configured version, parsed
};

const Context& application_context(const AppHandle& app);

// Runs the generated context routine on a thread of its own with the given
// stack size. The context; nothing when the routine failed abnormally; or the
// system's error text when the thread could not be started.
Result<std::optional<Context>> generate_context_on_thread(size_t stack_size);

class App;

class Builder {
public:
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    // Initialises the plugins in registration order; the first failure wins.
    Result<App> build(Context context);

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler invoke_handler_;
};

class App {
public:
    explicit App(std::unique_ptr<Shell> shell);
    App(App&&) noexcept;
    ~App();
    AppHandle handle() const;
    // Runs the event loop; the process ends inside, never returning.
    [[noreturn]] void run(ExitHook exit_hook);

private:
    std::unique_ptr<Shell> shell_;
};

// Stops the process with a fatal start-up message.
[[noreturn]] void fatal(std::string_view message);

// Windows, addressed by label. Requests made off the UI thread are posted to it.
bool has_webview_window(const AppHandle& app, std::string_view label);
Status set_decorations(const AppHandle& app, std::string_view label, bool decorated);

// Emits an event to every view that listens and to native listeners.
Status emit(const AppHandle& app, std::string_view event, const Json& payload);
void listen_native(const AppHandle& app, std::string event, std::function<void(const Json&)> handler);

// Sets the restart flag and asks the event loop to exit; after the exit hook
// has run, the shell starts the program again with the same arguments.
void request_restart(const AppHandle& app);

}  // namespace corvanta::shell
