#pragma once
// A page-side channel that streams a command's messages back to the page
// that called it.

#include "base/app_handle.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/commands.hpp"

#include <memory>
#include <string_view>

namespace corvanta::shell {

// A channel handed over in a command's arguments; messages reach the page's
// callback in the order they were sent. Safe from any thread.
class Channel {
public:
    struct Queue;
    explicit Channel(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    void send(Json message) const;

private:
    std::shared_ptr<Queue> queue_;
};

// The channel that argument `key` of a call refers to.
[[nodiscard]] Result<Channel> channel_argument(const AppHandle& app, const Invoke& call, std::string_view key);

}  // namespace corvanta::shell
