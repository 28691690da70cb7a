/*
 * Finds who listens on a TCP port by reading the kernel's socket tables, and names the processes
 * that hold such sockets by walking /proc. Table text becomes Listener records in listeners_in,
 * and owner_of reduces those to one verdict, which port_held_by_another_user turns into a yes or
 * no for a start. The socket inode kept in each record links the two halves: after a stop,
 * report_lingering_listener hands the inodes to socket_holders, which looks for them among open
 * descriptors. Parsing is all or nothing, so one malformed line fails the whole lookup rather than
 * giving a partial answer.
 */
#include "listener.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <format>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

namespace corvanta::sidecar {

namespace fs = std::filesystem;

namespace {

// Compared as text, so it has to match the table's two-digit, upper-case form exactly.
constexpr std::string_view kListenState = "0A";
// Fields of a table line, counted from zero: "sl local rem st tx:rx tr:when
// retrnsmt uid timeout inode ...".
constexpr std::size_t kLocalField = 1;
constexpr std::size_t kStateField = 3;
// Seven because "tx:rx" and "tr:when" are one field each: a colon, not white space, joins their
// halves.
constexpr std::size_t kUidField = 7;
constexpr std::size_t kInodeField = 9;

// A process killed a moment ago may still be closing its descriptors.
constexpr std::chrono::milliseconds kLingerGrace{300};
// With the grace above, about fifteen looks at the tables before a listener is reported.
constexpr std::chrono::milliseconds kLingerPause{20};

// The views point into the caller's line and live only as long as its text. A run of spaces counts
// as one separator, since the table pads its columns.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        line = trim_ascii_start(line);
        if (line.empty()) return fields;
        const auto end = std::min(line.find_first_of(kAsciiWhitespace), line.size());
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

// The whole text has to be one number that fits T: "12a", an empty text, or "10000" in base 16 for
// a uint16_t all give nothing.
template <class T>
std::optional<T> number(std::string_view text, int base) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The kernel prints an address as 32-bit words, each the hexadecimal value
// of four address bytes as this machine reads them from memory; turning each
// word back into memory gives the bytes in network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
    if (hex.size() % 8 != 0) return std::nullopt;
    std::vector<unsigned char> bytes(hex.size() / 2);
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = number<uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) return std::nullopt;
        // On a little-endian machine "0100007F" is read as 0x0100007F, which lies in memory as 7F
        // 00 00 01, that is 127.0.0.1. Copying the value as it stands also holds on a big-endian
        // machine, where the kernel prints the same address as "7F000001".
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    return bytes;
}

// Needs 4 or 16 bytes, which listeners_in has checked: taking the first twelve of a shorter span
// would be undefined.
bool reached_from_loopback(const std::vector<unsigned char>& address) {
    constexpr std::array<unsigned char, 4> loopback{127, 0, 0, 1};
    constexpr std::array<unsigned char, 4> any{0, 0, 0, 0};
    const auto is = [](std::span<const unsigned char> bytes, const auto& wanted) {
        return std::ranges::equal(bytes, wanted);
    };
    if (address.size() == 4) return is(address, loopback) || is(address, any);
    // "::", or an IPv4 address mapped into IPv6 as ::ffff:a.b.c.d.
    const std::span<const unsigned char> bytes(address);
    constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    constexpr std::array<unsigned char, 12> zeros{};
    const auto prefix = bytes.first(12);
    const auto tail = bytes.last(4);
    if (is(prefix, zeros)) return is(tail, any);
    return is(prefix, mapped) && (is(tail, loopback) || is(tail, any));
}

// The listeners on the port in the table at `path`; an absent table when
// `may_be_missing` is a kernel built without that protocol.
Result<std::vector<Listener>> listeners_at(const fs::path& path, bool ipv6, uint16_t port, bool may_be_missing) {
    std::error_code error;
    // When the existence check itself fails, the table is not taken as absent; the read below then
    // decides, and its error is reported.
    if (may_be_missing && !fs::exists(path, error) && !error) return std::vector<Listener>();
    auto text = files::read(path);
    if (!text) return fail(std::format("{}: {}", path_to_text(path), text.error()));
    return listeners_in(*text, ipv6, port);
}

Result<std::vector<Listener>> all_listeners(uint16_t port) {
    auto v4 = CORVANTA_TRY(listeners_at("/proc/net/tcp", false, port, false));
    auto v6 = CORVANTA_TRY(listeners_at("/proc/net/tcp6", true, port, true));
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

// One reachable listener of another user outweighs any number of our own, in whatever order they
// come. Listeners bound only to other addresses don't count, so a list of nothing else gives
// nobody.
PortOwner owner_of(const std::vector<Listener>& listeners, uid_t self) {
    PortOwner owner = PortOwner::nobody;
    for (const Listener& listener : listeners) {
        if (!listener.reached_from_loopback) continue;
        if (listener.uid != self) return PortOwner::another_user;
        owner = PortOwner::us;
    }
    return owner;
}

// The process may end between being found and being asked its name, hence the "?".
std::string command_name(pid_t pid) {
    const auto text = files::read(std::format("/proc/{}/comm", pid));
    if (!text) return "?";
    return lossy_utf8(trim_ascii_end(*text, "\n"));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool holds_any(pid_t pid, const std::vector<std::string>& targets) {
    const std::string fd_dir = std::format("/proc/{}/fd", pid);
    const Dir dir(::opendir(fd_dir.c_str()));
    if (!dir) return false;  // gone, or not ours to read
    // A socket link such as "socket:[12345]" needs at most 29 characters, even with a twenty-digit
    // inode, so longer links cannot be a match.
    char link[64];
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        const std::string fd_path = std::format("{}/{}", fd_dir, entry->d_name);
        const ssize_t length = ::readlink(fd_path.c_str(), link, sizeof link);
        // readlink cuts a long target silently and adds no terminator: a full buffer may hold a
        // cut link, and the length has to come from its return value.
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) continue;
        if (std::ranges::find(targets, std::string_view(link, static_cast<std::size_t>(length))) != targets.end())
            return true;
    }
    return false;
}

}  // namespace

Result<std::vector<Listener>> listeners_in(std::string_view table, bool ipv6, uint16_t port) {
    std::vector<Listener> listeners;
    bool header = true;
    while (!table.empty()) {
        const auto end = std::min(table.find('\n'), table.size());
        const std::string_view line = table.substr(0, end);
        // The last line may lack its newline; the bound keeps the removal within the text.
        table.remove_prefix(std::min(end + 1, table.size()));
        // The first line is dropped unread, whatever it holds, because it carries the column
        // titles.
        if (std::exchange(header, false) || trim_ascii(line).empty()) continue;

        const auto fields = fields_of(line);
        const auto unreadable = [&] { return fail(std::format("unreadable socket table line: {}", lossy_utf8(line))); };
        // Checked before any field is indexed; the highest one used is the inode's.
        if (fields.size() <= kInodeField) return unreadable();
        const std::string_view local = fields[kLocalField];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) return unreadable();
        const auto address = address_bytes(local.substr(0, colon));
        const auto local_port = number<uint16_t>(local.substr(colon + 1), 16);
        const auto uid = number<uid_t>(fields[kUidField], 10);
        const auto inode = number<uint64_t>(fields[kInodeField], 10);
        // Soundness is checked before the port is compared, so a damaged line about an unrelated
        // port fails the table too. The port has to be exactly four hexadecimal digits: 15419
        // appears as "3C3B".
        const bool sound = address && address->size() == (ipv6 ? 16u : 4u) && local.size() - colon - 1 == 4 &&
                           local_port && uid && inode;
        if (!sound) return unreadable();
        if (*local_port != port || fields[kStateField] != kListenState) continue;
        listeners.push_back({.uid = *uid, .inode = *inode, .reached_from_loopback = reached_from_loopback(*address)});
    }
    return listeners;
}

// Works on table text the caller already has. An empty `tcp6` yields no listeners, the same as an
// absent table.
Result<PortOwner> port_owner_in(std::string_view tcp, std::string_view tcp6, uint16_t port, uid_t self) {
    auto listeners = CORVANTA_TRY(listeners_in(tcp, false, port));
    const auto v6 = CORVANTA_TRY(listeners_in(tcp6, true, port));
    listeners.insert(listeners.end(), v6.begin(), v6.end());
    return owner_of(listeners, self);
}

// The same verdict from table files: `tcp` has to be readable, while `tcp6` may be absent.
Result<PortOwner> port_owner_from(const fs::path& tcp, const fs::path& tcp6, uint16_t port, uid_t self) {
    auto listeners = CORVANTA_TRY(listeners_at(tcp, false, port, false));
    const auto v6 = CORVANTA_TRY(listeners_at(tcp6, true, port, true));
    listeners.insert(listeners.end(), v6.begin(), v6.end());
    return owner_of(listeners, self);
}

Result<PortOwner> port_owner(uint16_t port) {
    // The tables list the socket's owner as the file-system user that made
    // it, which is the effective one for this program.
    return owner_of(CORVANTA_TRY(all_listeners(port)), ::geteuid());
}

bool port_held_by_another_user(uint16_t port) {
    const auto owner = port_owner(port);
    if (owner) return *owner == PortOwner::another_user;
    // One flag for every port and thread: the first failure is logged, later ones answer false
    // silently for the rest of the process.
    static std::atomic_flag told;
    if (!told.test_and_set()) {
        log_line(
            std::format("Could not tell who listens on port {} ({}); a server answering there is taken as one "
                        "of this user's",
                        port, owner.error()));
    }
    return false;
}

std::string another_user_port_message(uint16_t port) {
    return std::format(
        "Port {} is in use by another user's program on this computer. Corvanta can start once it has ended; then "
        "retry.",
        port);
}

// Only processes whose descriptor directory this user may open can be found, so an empty result
// does not mean that nobody holds the sockets.
std::vector<SocketHolder> socket_holders(const std::vector<uint64_t>& inodes) {
    std::vector<std::string> targets;
    for (const uint64_t inode : inodes) targets.push_back(std::format("socket:[{}]", inode));
    std::vector<SocketHolder> holders;
    const Dir proc(::opendir("/proc"));
    if (!proc) return holders;
    while (const dirent* entry = ::readdir(proc.get())) {
        // Entries such as "self" or "net" are not numbers and drop out here.
        const auto pid = number<pid_t>(entry->d_name, 10);
        if (!pid || !holds_any(*pid, targets)) continue;
        holders.push_back({.pid = *pid, .command = command_name(*pid)});
    }
    std::ranges::sort(holders, {}, &SocketHolder::pid);
    return holders;
}

// Blocks for up to about the grace period while the port is still held, and returns at the first
// look that finds it free. Listeners on any address count here, whoever owns them.
void report_lingering_listener(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + kLingerGrace;
    std::vector<uint64_t> inodes;
    for (;;) {
        // Unreadable tables have been reported by the owner check already.
        const auto listeners = all_listeners(port);
        if (!listeners || listeners->empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Inodes come from the final look alone, so sockets that closed during the grace are
            // not searched for.
            for (const Listener& listener : *listeners) inodes.push_back(listener.inode);
            break;
        }
        std::this_thread::sleep_for(kLingerPause);
    }
    const auto holders = socket_holders(inodes);
    std::string named;
    for (const SocketHolder& holder : holders)
        named += std::format("{}{} ({})", named.empty() ? "" : ", ", holder.pid, holder.command);
    const std::string who = holders.empty()
                                ? "a process this user cannot see"
                                : std::format("{} {}", holders.size() == 1 ? "process" : "processes", named);
    log_line(std::format("Port {} is still held after the server was stopped, by {}; the program does not end it", port,
                         who));
}

}  // namespace corvanta::sidecar
