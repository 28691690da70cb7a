#pragma once
// The shell as its parts reach it: the command scheme, the events and the
// channels need its windows, the routing of an admitted call and the event
// hub, and no more. They include this, never shell_impl.hpp.

#include "shell/commands.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace corvanta::shell {

class Events;
class Window;

class Host {
public:
    [[nodiscard]] virtual Window* find_window(std::string_view label) = 0;
    [[nodiscard]] virtual Window* find_window(WebKitWebView* webview) = 0;
    virtual void for_each_window(const std::function<void(Window&)>& visit) = 0;

    // Whether a request's Origin is the program's own page.
    [[nodiscard]] virtual bool is_local_origin(std::string_view origin) const = 0;
    // Routes a call the permission check admitted to the handler of its name.
    virtual void dispatch(const Invoke& call, Responder responder) = 0;

    virtual Events& events() = 0;

protected:
    ~Host() = default;
};

// The running shell behind `app`; null when there is none.
[[nodiscard]] Host* host_of(const AppHandle& app);

}  // namespace corvanta::shell
