#pragma once
// Who listens on the server port, read from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6). A server that answers on 127.0.0.1 is
// only ever ours to show when a process of our own user listens there: on a
// machine shared by several users, anyone may take the fixed port first.

#include "base/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::sidecar {

enum class PortOwner {
    nobody,        // no listener that a connection to 127.0.0.1 reaches
    us,            // every such listener belongs to our own user
    another_user,  // at least one belongs to someone else
};

// One listening socket on the port, as a table line gives it.
struct Listener {
    uid_t uid = 0;
    uint64_t inode = 0;
    // Bound to 127.0.0.1 or to an any-address (0.0.0.0, ::, or their
    // IPv4-mapped forms), so a connection to 127.0.0.1 can arrive there.
    bool reached_from_loopback = false;
};

// The listening sockets on `port` in the text of one table, the IPv6 one
// when `ipv6`. A line that does not read as the kernel writes it is an error:
// a table we misread would answer a question about someone else's socket.
Result<std::vector<Listener>> listeners_in(std::string_view table, bool ipv6, uint16_t port);

// Whose the listeners on `port` that 127.0.0.1 reaches are, from the text of
// the IPv4 and the IPv6 table, for the user `self`.
Result<PortOwner> port_owner_in(std::string_view tcp, std::string_view tcp6, uint16_t port, uid_t self);

// The same read from the tables at these paths (a missing IPv6 table is a
// kernel without IPv6; a missing IPv4 table cannot be read).
Result<PortOwner> port_owner_from(const std::filesystem::path& tcp, const std::filesystem::path& tcp6, uint16_t port,
                                  uid_t self);

// The same in this process's network namespace, for our effective user.
Result<PortOwner> port_owner(uint16_t port);

// Whether another user's program listens on `port`. Where the tables cannot
// be read the answer is no, as it was before owners were looked at, and one
// line on standard error says so (once per process: the status poll asks
// every second and a half).
bool port_held_by_another_user(uint16_t port);

// What a start answers while another user's program holds the port.
std::string another_user_port_message(uint16_t port);

// A process with a socket open, and its command name.
struct SocketHolder {
    pid_t pid = 0;
    std::string command;
};

// The processes that hold any of these socket inodes open, found through
// /proc/*/fd. Processes whose descriptors we may not read are not listed.
std::vector<SocketHolder> socket_holders(const std::vector<uint64_t>& inodes);

// After the server was stopped: when something still listens on `port`, one
// line on standard error naming the processes that hold it. A process the
// server started that left its process group survives the stop; the program
// does not end what it cannot tell is its own, but says who keeps the port.
void report_lingering_listener(uint16_t port);

}  // namespace corvanta::sidecar
