#pragma once
// The permission check the shell makes before it runs any command a page
// sends. What may run was fixed at build time (desktop/capabilities and
// desktop/permissions); this only reads the compiled-in result.

#include "base/result.hpp"

#include <span>
#include <string_view>

namespace corvanta::acl {

// Who sent a command: the label of the sending window, and whether the page
// came from the embedded asset scheme (our own boot page) rather than from
// anywhere else, such as the server interface in the boot page's frame.
struct Caller {
    std::string_view window_label;
    bool local_origin;
};

// The shell's internal data channel: a page fetches with it the data that a
// command it was allowed to run has queued under the channel id that command
// handed back. It opens nothing new, so it needs no grant of its own; but
// only our own page may drain channels (the shell keeps them per window).
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel|fetch";

// Success when `command` (exact, case-sensitive) is granted to `caller`, or is
// the data-channel command sent by our own page; otherwise
// "Command {} not allowed by ACL" with the name as sent.
Status check_command(std::string_view command, const Caller& caller);

// Every granted command name, sorted.
std::span<const std::string_view> granted_commands();

}  // namespace corvanta::acl
