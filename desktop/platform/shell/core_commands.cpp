// The shell's own facilities: window, app, event and the channel fetch.

#include "corvanta.conf.hpp"
#include "shell_impl.hpp"

#include <format>

namespace corvanta::shell {

bool Shell::serve_core(View& view, const Invoke& call, Responder& responder) {
    if (call.command.starts_with("plugin:window|")) return serve_window(view, call, responder);
    if (call.command.starts_with("plugin:app|")) return serve_app(call, responder);
    if (call.command.starts_with("plugin:event|")) return serve_event(view, call, responder);
    if (call.command == "plugin:__channel|fetch") return serve_channel(view, call, responder);
    return false;
}

bool Shell::serve_window(View& caller, const Invoke& call, Responder& responder) {
    const std::string_view name = facility_command(call, "window");
    // A request names its window; without a label it means the caller's own.
    std::string label = caller.label;
    if (auto it = call.args.find("label"); it != call.args.end()) {
        if (!it->is_string()) {
            responder.reject(std::format("invalid args `label` for command `{}`: expected a string", name));
            return true;
        }
        label = it->get<std::string>();
    }
    View* target = find_view(label);
    if (!target) {
        responder.reject(std::format("window not found: {}", label));
        return true;
    }
    GtkWindow* window = target->window;
    const auto toggle_maximize = [&] {
        if (target->maximized) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
    };

    if (name == "minimize") {
        gtk_window_iconify(window);
    } else if (name == "unminimize") {
        gtk_window_deiconify(window);
    } else if (name == "toggle_maximize") {
        toggle_maximize();
    } else if (name == "internal_toggle_maximize") {
        const auto& settings = context_.config->main_window;
        if (gtk_window_get_resizable(window) && settings.maximizable) toggle_maximize();
    } else if (name == "close") {
        // The normal close path: the same as the window manager's close button.
        gtk_window_close(window);
    } else if (name == "show") {
        gtk_widget_show(GTK_WIDGET(window));
    } else if (name == "set_focus") {
        gtk_window_present(window);
    } else if (name == "start_dragging") {
        // The move starts from the press that the page reported, with its real
        // time and position, which the window manager (and Wayland) requires.
        const GdkEvent* press = target->last_press;
        if (!press || (press->type != GDK_BUTTON_PRESS && press->type != GDK_2BUTTON_PRESS)) {
            responder.reject("There is no pointer press to start dragging from");
            return true;
        }
        // A request that arrives after the button went up must not start a
        // move: the window manager would then take the next press for itself.
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
        GdkModifierType buttons{};
        gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
        if ((buttons & (GDK_BUTTON1_MASK << (press->button.button - 1))) == 0) {
            responder.resolve(nullptr);
            return true;
        }
        gtk_window_begin_move_drag(window, static_cast<gint>(press->button.button),
                                   static_cast<gint>(press->button.x_root), static_cast<gint>(press->button.y_root),
                                   press->button.time);
    } else if (name == "is_maximized") {
        responder.resolve(target->maximized);
        return true;
    } else if (name == "is_minimized") {
        responder.resolve(target->minimized);
        return true;
    } else if (name == "is_decorated") {
        responder.resolve(static_cast<bool>(gtk_window_get_decorated(window)));
        return true;
    } else if (name == "is_visible") {
        responder.resolve(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
        return true;
    } else if (name == "title") {
        responder.resolve(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
        return true;
    } else if (name == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        responder.resolve({{"width", width}, {"height", height}});
        return true;
    } else {
        return false;
    }
    responder.resolve(nullptr);
    return true;
}

bool Shell::serve_app(const Invoke& call, Responder& responder) {
    const std::string_view name = facility_command(call, "app");
    const config::Config& config = *context_.config;
    if (name == "version") {
        responder.resolve(config.version);
    } else if (name == "name") {
        responder.resolve(config.product_name);
    } else if (name == "identifier") {
        responder.resolve(config.identifier);
    } else if (name == "bundle_type") {
        responder.resolve(config.package_kind);
    } else {
        return false;
    }
    return true;
}

bool Shell::serve_event(View& caller, const Invoke& call, Responder& responder) {
    const std::string_view name = facility_command(call, "event");
    const Json& args = call.args;
    const auto event_name = [&]() -> std::optional<std::string> {
        auto it = args.find("event");
        if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    if (name == "listen") {
        auto event = event_name();
        auto handler = args.find("handler");
        if (!event || handler == args.end() || !handler->is_number_unsigned()) {
            responder.reject("invalid args for command `listen`: expected `event` and `handler`");
            return true;
        }
        const uint64_t id = next_id();
        caller.listeners[id] = View::Listener{*event, handler->get<uint64_t>()};
        responder.resolve(id);
    } else if (name == "unlisten") {
        auto id = args.find("eventId");
        if (id == args.end() || !id->is_number_unsigned()) {
            responder.reject("invalid args for command `unlisten`: expected `eventId`");
            return true;
        }
        caller.listeners.erase(id->get<uint64_t>());
        responder.resolve(nullptr);
    } else if (name == "emit" || name == "emit_to") {
        auto event = event_name();
        if (!event) {
            responder.reject(std::format("invalid args for command `{}`: expected `event`", name));
            return true;
        }
        emit_now(*event, args.value("payload", Json()));
        responder.resolve(nullptr);
    } else {
        return false;
    }
    return true;
}

bool Shell::serve_channel(View& caller, const Invoke& call, Responder& responder) {
    auto id = call.args.find("id");
    if (id == call.args.end() || !id->is_number_unsigned()) {
        responder.reject("invalid args for the channel fetch: expected `id`");
        return true;
    }
    auto found = caller.channels.find(id->get<uint64_t>());
    if (found == caller.channels.end()) {
        responder.reject(std::format("Channel {} not found", id->dump()));
        return true;
    }
    const std::shared_ptr<Channel::Queue>& queue = found->second;
    Json messages = Json::array();
    {
        std::lock_guard lock(queue->mutex);
        for (Json& message : queue->messages) messages.push_back(std::move(message));
        queue->messages.clear();
    }
    // Only the page holds the queue now: no sender is left, so it is done.
    const bool closed = queue.use_count() == 1;
    if (closed) caller.channels.erase(found);
    responder.resolve({{"messages", std::move(messages)}, {"closed", closed}});
    return true;
}

}  // namespace corvanta::shell
