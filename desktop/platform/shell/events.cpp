// Events to pages and native listeners, and channels that stream a command's
// messages back to the page that called it.

#include "events.hpp"

#include "shell/channel.hpp"
#include "ui_thread.hpp"
#include "window.hpp"

#include <format>
#include <vector>

namespace corvanta::shell {

void Events::emit_now(std::string_view event, const Json& payload) {
    assert_ui_thread();
    // One script per view that listens, however many of its listeners do:
    // the payload is written and parsed once.
    const std::string payload_text = to_text(payload);
    // Matching handlers are joined with commas into a JavaScript array literal: handlers 3 and 7
    // give [3,7]. A view with no match runs no script.
    host_.for_each_window([&](Window& window) {
        std::string handlers;
        for (const auto& [id, listener] : window.listeners) {
            if (listener.event == event) handlers += std::format("{}{}", handlers.empty() ? "" : ",", listener.handler);
        }
        if (handlers.empty()) return;
        // Doubled braces are std::format escapes for single ones. The test of d makes the script
        // do nothing in a page that has not defined the event function.
        window.evaluate(std::format(
            "(function(p){{const d=window.__CORVANTA_SHELL_EVENT__;if(d)for(const h of [{}])d(h,p);}})({});", handlers,
            payload_text));
    });
    // Handlers are copied under the lock and called after it is released, so one may call
    // add_native_listener without deadlocking; a listener added that way first hears the next
    // emit.
    std::vector<std::function<void(const Json&)>> handlers;
    {
        std::lock_guard lock(native_listeners_mutex_);
        auto [first, last] = native_listeners_.equal_range(event);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
    }
    for (auto& handler : handlers) handler(payload);
}

void Events::add_native_listener(std::string event, std::function<void(const Json&)> handler) {
    std::lock_guard lock(native_listeners_mutex_);
    native_listeners_.emplace(std::move(event), std::move(handler));
}

// The message is queued before the notice is posted, so it is already there when the page is told.
// The script carries only the channel's id, and if the window has gone by then no script runs.
void Channel::send(Json message) const {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->messages.push_back(std::move(message));
    }
    run_on_ui_thread([host = queue_->host, label = queue_->window_label, id = queue_->id] {
        if (Window* window = host->find_window(label))
            window->evaluate(
                std::format("window.__CORVANTA_SHELL_NOTIFY__&&window.__CORVANTA_SHELL_NOTIFY__({});", id));
    });
}

Result<Channel> channel_argument(const AppHandle& app, const Invoke& call, std::string_view key) {
    Host* host = host_of(app);
    const auto it = call.args.find(key);
    if (!host || it == call.args.end() || !it->is_object()) return fail(call.invalid_argument(key, "a channel"));
    const auto id = it->find("__corvantaChannel");
    // An id of 7 passes; -7, 7.5 or "7" is refused.
    if (id == it->end() || !id->is_number_unsigned()) return fail(call.invalid_argument(key, "a channel"));
    Window* window = host->find_window(call.window_label);
    if (!window) return fail("the window that sent the command is gone");
    auto queue = std::make_shared<Channel::Queue>();
    queue->id = id->get<uint64_t>();
    queue->window_label = call.window_label;
    queue->host = host;
    // The window's entry and the returned Channel refer to the same queue; a repeated id replaces
    // the earlier entry.
    window->channels[queue->id] = queue;
    return Channel(std::move(queue));
}

}  // namespace corvanta::shell
