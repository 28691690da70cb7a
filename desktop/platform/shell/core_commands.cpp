// The shell's own facilities: window, app, event and the channel fetch.

#include "shell_impl.hpp"

#include "corvanta.conf.hpp"

#include <algorithm>
#include <format>

namespace corvanta::shell {

namespace {

// An event name: a string with something in it.
Result<std::string> event_argument(const Invoke& call) {
    auto event = call.require<std::string>("event");
    // A missing or mistyped event is already an error here and is returned as it stands; only an
    // empty string needs this second test.
    if (event && event->empty()) return fail(call.invalid_argument("event", "an event name"));
    return event;
}

// A window command names its window; without a label it means the caller's.
Result<Window*> target_window(const AppHandle& app, const Invoke& call) {
    // An absent or null label falls back to the caller's window, but a label that is not a string
    // is an error, not a fallback.
    const std::string wanted = CORVANTA_TRY(call.optional<std::string>("label")).value_or(call.window_label);
    Window* window = shell_of(app)->find_window(wanted);
    if (!window) return fail(std::format("window not found: {}", wanted));
    return window;
}

// The window whose page sent the call, for what the page keeps in it.
Result<Window*> sending_window(const AppHandle& app, const Invoke& call) {
    Window* window = shell_of(app)->find_window(call.window_label);
    if (!window) return fail("the window that sent the command is gone");
    return window;
}

// A window command: `act` answers with a value, or null once it is done.
Command window_command(std::string name, std::function<Result<Json>(Window&, const AppHandle&)> act) {
    // The window is looked up on every call, not when the command is declared. `act` therefore
    // gets a window that was found just before, and a failed lookup rejects the call without
    // running it.
    return Command{std::move(name),
                   answering([act = std::move(act)](const AppHandle& app, const Invoke& call) -> Result<Json> {
                       return act(*CORVANTA_TRY(target_window(app, call)), app);
                   })};
}

// A window request that answers null.
Command window_request(std::string name, std::function<void(GtkWindow*)> act) {
    return window_command(std::move(name), [act = std::move(act)](Window& window, const AppHandle&) -> Result<Json> {
        act(window.gtk_window());
        return nullptr;
    });
}

// Goes by the window's present state and does not ask whether it may be resized. A caller that
// cares must check first, as internal_toggle_maximize does.
void toggle_maximize(Window& window) {
    window.maximized() ? gtk_window_unmaximize(window.gtk_window()) : gtk_window_maximize(window.gtk_window());
}

// The move starts from the press that the page reported, with its real time
// and position, which the window manager (and Wayland) requires.
Result<Json> start_dragging(Window& window, const AppHandle&) {
    const GdkEvent* press = window.last_press();
    // The type is tested before anything reads `press->button`, since those fields of the event
    // union hold good only for button events.
    if (!press || (press->type != GDK_BUTTON_PRESS && press->type != GDK_2BUTTON_PRESS))
        return fail("There is no pointer press to start dragging from");
    // A request that arrives after the button went up must not start a move:
    // the window manager would then take the next press for itself.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
    GdkModifierType buttons{};
    gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
    // Button 1 tests GDK_BUTTON1_MASK itself, and button 3 tests it shifted left by 2, which is
    // GDK_BUTTON3_MASK. A button already released answers null, so the page sees a success and no
    // move begins.
    if ((buttons & (GDK_BUTTON1_MASK << (press->button.button - 1))) == 0) return nullptr;
    gtk_window_begin_move_drag(window.gtk_window(), static_cast<gint>(press->button.button),
                               static_cast<gint>(press->button.x_root), static_cast<gint>(press->button.y_root),
                               press->button.time);
    return nullptr;
}

// Each command here goes through target_window, so each accepts an optional label. The ones that
// change the window answer null once GTK has been asked. The window manager may act later or not
// at all, so a page that needs the new state has to query it.
Plugin window_plugin() {
    return Plugin{
        .name = "window",
        .commands =
            {
                window_request("minimize", gtk_window_iconify),
                window_request("unminimize", gtk_window_deiconify),
                window_command("toggle_maximize",
                               [](Window& window, const AppHandle&) -> Result<Json> {
                                   toggle_maximize(window);
                                   return nullptr;
                               }),
                window_command("internal_toggle_maximize",
                               [](Window& window, const AppHandle& app) -> Result<Json> {
                                   // Where the window is not resizable, or the configuration
                                   // forbids maximizing, nothing happens and the call still
                                   // resolves with null.
                                   if (gtk_window_get_resizable(window.gtk_window()) &&
                                       application_context(app).config->main_window.maximizable)
                                       toggle_maximize(window);
                                   return nullptr;
                               }),
                // The normal close path: the same as the window manager's close button.
                window_request("close", gtk_window_close),
                window_request("show", [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }),
                window_request("set_focus", gtk_window_present),
                window_command("start_dragging", start_dragging),
                window_command("is_maximized",
                               [](Window& window, const AppHandle&) -> Result<Json> { return window.maximized(); }),
                window_command("is_minimized",
                               [](Window& window, const AppHandle&) -> Result<Json> { return window.minimized(); }),
                window_command("is_decorated",
                               [](Window& window, const AppHandle&) -> Result<Json> {
                                   // GTK's gboolean is an int, so without the cast the page would
                                   // get the number 1 instead of true.
                                   return static_cast<bool>(gtk_window_get_decorated(window.gtk_window()));
                               }),
                window_command("is_visible",
                               [](Window& window, const AppHandle&) -> Result<Json> {
                                   return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window.gtk_window())));
                               }),
                window_command("title",
                               [](Window& window, const AppHandle&) -> Result<Json> {
                                   const char* title = gtk_window_get_title(window.gtk_window());
                                   // GTK returns null for a window with no title; the page then
                                   // gets an empty string.
                                   return title ? title : "";
                               }),
                window_command("inner_size",
                               [](Window& window, const AppHandle&) -> Result<Json> {
                                   int width = 0, height = 0;
                                   // These are GTK's logical pixels: at a scale factor of 2, a
                                   // window 1600 device pixels wide answers 800.
                                   gtk_window_get_size(window.gtk_window(), &width, &height);
                                   return Json{{"width", width}, {"height", height}};
                               }),
            },
    };
}

// An "app" command that answers one field of the configuration record.
Command app_field(std::string name, std::string_view config::Config::*field) {
    // The pointer to member picks the field when the command is declared, and the value is read
    // through the context on each call.
    return Command{std::move(name), answering([field](const AppHandle& app, const Invoke&) -> Result<Json> {
                       return application_context(app).config->*field;
                   })};
}

Plugin app_plugin() {
    return Plugin{
        .name = "app",
        .commands =
            {
                app_field("version", &config::Config::version),
                app_field("name", &config::Config::product_name),
                app_field("identifier", &config::Config::identifier),
                app_field("bundle_type", &config::Config::package_kind),
            },
    };
}

// The listener is stored in the window that sent the call, under the id answered here. The page
// must send that id back as `eventId` to unlisten.
Result<Json> listen(const AppHandle& app, const Invoke& call) {
    auto event = event_argument(call);
    auto handler = call.require<uint64_t>("handler");
    // Past this line both results hold values, which the dereferences below rely on.
    if (auto error = first_error(event, handler)) return fail(*error);
    Shell* shell = shell_of(app);
    Window* window = CORVANTA_TRY(sending_window(app, call));
    // Drawn only after the window was found, so a call whose window is gone takes no id.
    const uint64_t id = shell->events().next_id();
    window->listeners[id] = Window::Listener{std::move(*event), *handler};
    return id;
}

Result<Json> unlisten(const AppHandle& app, const Invoke& call) {
    const auto id = CORVANTA_TRY(call.require<uint64_t>("eventId"));
    // A missing window or an unknown id is no error: the listener is gone either way, so a
    // repeated unlisten also answers null.
    if (Window* window = shell_of(app)->find_window(call.window_label)) window->listeners.erase(id);
    return nullptr;
}

Result<Json> emit_from_page(const AppHandle& app, const Invoke& call) {
    // A call without a payload emits null. The lookup relies on the arguments being an object,
    // since `value` throws on other JSON types.
    shell_of(app)->events().emit_now(CORVANTA_TRY(event_argument(call)), call.args.value("payload", Json()));
    return nullptr;
}

Plugin event_plugin() {
    return Plugin{
        .name = "event",
        .commands = {{"listen", answering(listen)},
                     {"unlisten", answering(unlisten)},
                     {"emit", answering(emit_from_page)},
                     {"emit_to", answering(emit_from_page)}},
    };
}

// Hands the page what its channel has queued. Only the page holds the queue
// once no sender is left, so the channel is then done.
Result<Json> fetch_channel(const AppHandle& app, const Invoke& call) {
    const auto id = CORVANTA_TRY(call.require<uint64_t>("id"));
    Window* window = CORVANTA_TRY(sending_window(app, call));
    const auto found = window->channels.find(id);
    if (found == window->channels.end()) return fail(std::format("Channel {} not found", id));
    // A reference, not a copy: a copy would add one to the use count read below, which could then
    // never be 1.
    const std::shared_ptr<Channel::Queue>& queue = found->second;
    Json messages = Json::array();
    {
        // Taking the messages and emptying the queue share one lock, so a message added by another
        // thread cannot fall between the two and be cleared unread.
        std::lock_guard lock(queue->mutex);
        for (Json& message : queue->messages) messages.push_back(std::move(message));
        queue->messages.clear();
    }
    const bool closed = queue.use_count() == 1;
    // The erase also ends the `queue` reference, so nothing after it may use the queue. A later
    // fetch with this id is answered with "not found".
    if (closed) window->channels.erase(found);
    return Json{{"messages", std::move(messages)}, {"closed", closed}};
}

// "plugin:resources|close": the page is done with a resource a facility
// handed it, such as an update found by a check.
Result<Json> close_resource(const AppHandle& app, const Invoke& call) {
    const auto rid = CORVANTA_TRY(call.require<std::int64_t>("rid"));
    // An id that matches no open resource is reported to the page, unlike unlisten, which lets an
    // unknown id pass.
    if (!shell_of(app)->close_resource(rid)) return fail(std::format("no resource with id {}", rid));
    return nullptr;
}

}  // namespace

// Splits a command in two: `prepare` runs within the handler call and may use the app and the
// call, while the work it returns runs in the background. That work must own what it needs,
// because both references may be gone by the time it runs.
Handler answering_in_background(std::string what, PrepareWork prepare) {
    return [what = std::move(what), prepare = std::move(prepare)](const AppHandle& app, const Invoke& call,
                                                                  Responder out) {
        auto work = prepare(app, call);
        if (!work) return out.reject(work.error());
        // The lambda's copy of `out` keeps the call open after this handler returns. If the work
        // were dropped without running, the last copy's end would reject the call.
        run_in_background(what, [work = std::move(*work), out] { out.settle(work()); });
    };
}

// Builds the full routing table, with handlers copied and the arguments left as they were. Keys
// have the form pages send: the window facility's close is "plugin:window|close", so a program
// command named plain "close" does not clash with it.
CommandTable command_table(const std::vector<Plugin>& plugins, const std::vector<Command>& program_commands) {
    CommandTable table;
    const auto add = [&table](std::string name, const Handler& handler) {
        // Two entries for one name would make routing depend on order.
        if (!table.emplace(name, handler).second) throw std::logic_error("command registered twice: " + name);
    };
    // The shell's own facilities go in first and cannot be replaced: a plugin that is also named
    // "window" and has a "close" command throws here. Under the same name it may still add
    // commands that are not yet taken.
    for (const std::vector<Plugin>& group : {core_plugins(), plugins}) {
        for (const Plugin& plugin : group) {
            for (const Command& command : plugin.commands)
                add(std::format("plugin:{}|{}", plugin.name, command.name), command.handler);
        }
    }
    // Program commands get no prefix, so the name must match what the page sends exactly.
    for (const Command& command : program_commands) add(command.name, command.handler);
    return table;
}

// Built afresh on every call, so the caller may change or move from the result. The names become
// part of the keys pages use, as in "plugin:__channel|fetch", so renaming one breaks the pages
// that call it.
std::vector<Plugin> core_plugins() {
    return {window_plugin(), app_plugin(), event_plugin(),
            Plugin{.name = "resources", .commands = {{"close", answering(close_resource)}}},
            Plugin{.name = "__channel", .commands = {{"fetch", answering(fetch_channel)}}}};
}

}  // namespace corvanta::shell
