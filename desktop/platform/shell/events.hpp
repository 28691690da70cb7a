#pragma once
// Events to pages and native listeners, and the notice that a channel has
// messages for its page.

#include "host.hpp"

#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvanta::shell {

class Events {
public:
    explicit Events(Host& host) : host_(host) {}

    // On the UI thread: to every view that listens for `event`, then to the
    // native listeners.
    void emit_now(std::string_view event, const Json& payload);
    // Safe from any thread.
    void add_native_listener(std::string event, std::function<void(const Json&)> handler);
    // The ids of listeners and channels, unique for the application's life.
    uint64_t next_id() { return next_id_++; }

private:
    Host& host_;
    uint64_t next_id_ = 1;
    std::mutex native_listeners_mutex_;
    std::multimap<std::string, std::function<void(const Json&)>, std::less<>> native_listeners_;
};

}  // namespace corvanta::shell
