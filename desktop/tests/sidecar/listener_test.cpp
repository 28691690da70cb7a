// Who owns a listener on a port: the socket tables read from text, then the
// kernel's own tables with real sockets of our user and of another, and the
// line that names a process still holding a port.

#include "listener.hpp"
#include "supervisor_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <format>

namespace corvanta::sidecar::testing {
namespace {

using ::testing::HasSubstr;

// The tables as this machine's kernel writes them: each address word is
// printed from memory as a little-endian number.
static_assert(std::endian::native == std::endian::little);

// The uid passed in as ours for the text tables; it need not be the uid the test runs under.
constexpr uid_t kSelf = 1000;
// The tables print the port as an ordinary hexadecimal number, without the byte reversal of
// addresses: 0x3C3B is 15360 + 59 = 15419.
constexpr uint16_t kPort = 15419;  // 3C3B

const std::string kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row. `state` is the kernel's hexadecimal TCP state: 0A is listening, 01
// established and 06 time-wait.
std::string line(std::string_view local, std::string_view remote, std::string_view state, uid_t uid, uint64_t inode) {
    return std::format(
        "   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5}        0 {} 1 0000000000000000 "
        "100 0 0 10 0\n",
        local, remote, state, uid, inode);
}
std::string v4_listen(std::string_view local, uid_t uid) { return line(local, "00000000:0000", "0A", uid, 4242); }
std::string v6_listen(std::string_view local, uid_t uid) {
    return line(local, "00000000000000000000000000000000:0000", "0A", uid, 4343);
}

// What matters is who could answer a connection to 127.0.0.1. That includes the any-addresses and
// IPv4-mapped IPv6 addresses, but not ::1 or 127.0.0.2. When we and another user both hold a
// matching listener, the other user decides the answer.
TEST(PortOwnerFromTables, TellsOursFromAnotherUsersOverTheAddressesThatLoopbackReaches) {
    struct Case {
        const char* name;
        std::string tcp;
        std::string tcp6;
        PortOwner expected;
    };
    const std::vector<Case> cases = {
        {"empty tables", "", "", PortOwner::nobody},
        {"no listener, headers only", kTcpHeader, kTcp6Header, PortOwner::nobody},
        {"ours on 127.0.0.1", v4_listen("0100007F:3C3B", kSelf), "", PortOwner::us},
        {"ours on the IPv6 any-address", "", v6_listen("00000000000000000000000000000000:3C3B", kSelf), PortOwner::us},
        {"another uid on 127.0.0.1", v4_listen("0100007F:3C3B", 998), "", PortOwner::another_user},
        {"another uid on 0.0.0.0", v4_listen("00000000:3C3B", 0), "", PortOwner::another_user},
        {"another uid on the IPv6 any-address", "", v6_listen("00000000000000000000000000000000:3C3B", 998),
         PortOwner::another_user},
        {"another uid on ::ffff:127.0.0.1", "", v6_listen("0000000000000000FFFF00000100007F:3C3B", 998),
         PortOwner::another_user},
        {"another uid on ::ffff:0.0.0.0", "", v6_listen("0000000000000000FFFF000000000000:3C3B", 998),
         PortOwner::another_user},
        {"ours on IPv4 beside another's IPv6 any-address", v4_listen("0100007F:3C3B", kSelf),
         v6_listen("00000000000000000000000000000000:3C3B", 998), PortOwner::another_user},
        // Listeners that a connection to 127.0.0.1 never reaches.
        {"another uid on ::1", "", v6_listen("00000000000000000000000001000000:3C3B", 998), PortOwner::nobody},
        {"another uid on 127.0.0.2", v4_listen("0200007F:3C3B", 998), "", PortOwner::nobody},
        {"another uid on another port", v4_listen("0100007F:3C3C", 998), "", PortOwner::nobody},
        // Connections on the port, in either direction, are not listeners.
        {"another uid's connection from the port", line("0100007F:3C3B", "0100007F:A1B2", "01", 998, 7), "",
         PortOwner::nobody},
        {"another uid's connection to the port", line("0100007F:A1B2", "0100007F:3C3B", "01", 998, 8), "",
         PortOwner::nobody},
        {"a closing socket without inode", line("0100007F:3C3B", "0100007F:A1B2", "06", 0, 0), "", PortOwner::nobody},
    };
    for (const Case& c : cases) {
        // Most cases give bare rows, so the header is put in front here; an empty text and one
        // that already begins with the header pass through unchanged.
        const auto tcp = c.tcp.starts_with("  sl") || c.tcp.empty() ? c.tcp : kTcpHeader + c.tcp;
        const auto tcp6 = c.tcp6.starts_with("  sl") || c.tcp6.empty() ? c.tcp6 : kTcp6Header + c.tcp6;
        const auto owner = port_owner_in(tcp, tcp6, kPort, kSelf);
        ASSERT_TRUE(owner.has_value()) << c.name << ": " << owner.error();
        EXPECT_EQ(*owner, c.expected) << c.name;
    }
}

TEST(PortOwnerFromTables, AnUnreadableTableIsAnErrorNotAnAnswer) {
    // Each row is spoiled in one way, for example a G among the hexadecimal digits or 32 address
    // digits where the IPv4 table has eight. Skipping such a row could hide another user's
    // listener, so the whole answer becomes an error.
    const std::vector<std::pair<const char*, std::string>> unreadable = {
        {"cut short", "   0: 0100007F:3C3B 00000000:0000 0A 00000000:00000000\n"},
        {"address not hexadecimal", v4_listen("0100007G:3C3B", 998)},
        {"IPv6 address in the IPv4 table", v4_listen("00000000000000000000000000000000:3C3B", 998)},
        {"no port", v4_listen("0100007F", 998)},
        {"uid not a number",
         "   0: 0100007F:3C3B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x1000 0 4242 1 0 100 0 0 10 0\n"},
    };
    for (const auto& [name, text] : unreadable) {
        // The header is valid and the IPv6 table is empty, so the error can only come from the
        // spoiled row.
        const auto owner = port_owner_in(kTcpHeader + text, "", kPort, kSelf);
        ASSERT_FALSE(owner.has_value()) << name;
        EXPECT_THAT(owner.error(), HasSubstr("unreadable socket table line")) << name;
    }

    // A kernel without IPv6 has no IPv6 table; one without the IPv4 table
    // (no /proc, say) cannot tell.
    TempDir dir;
    write_file(dir.path() / "tcp", kTcpHeader + v4_listen("0100007F:3C3B", 998));
    // The missing IPv6 file counts as having no listeners, and the IPv4 row with uid 998 against
    // our 1000 settles the answer.
    EXPECT_EQ(port_owner_from(dir.path() / "tcp", dir.path() / "absent", kPort, kSelf), PortOwner::another_user);
    // Neither file exists in this call, but the error must name `absent`, the IPv4 table.
    const auto missing = port_owner_from(dir.path() / "absent", dir.path() / "tcp6", kPort, kSelf);
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("absent: No such file or directory (os error 2)"));
}

// A listening socket on a free port of `address`, made as the user `uid`.
struct OwnedListener {
    OwnedListener(int family, const char* address, uid_t uid) {
        {
            // The kernel takes a socket's owner from the filesystem uid at the moment of creation,
            // so only the `socket` call sits in this block and binding happens after it.
            const ScopedFsuid as(uid);
            fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }
        // Zeroed storage leaves the port at 0, which asks the kernel to pick a free one.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof *in6;
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), 1) != 0)
            ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
        // `getsockname` has replaced the zero port with the one the kernel chose, in network byte
        // order. It sits in a different struct for each family.
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    // Keeps the socket listening for as long as the object lives, so a test ends the listener by
    // leaving its scope.
    UniqueFd fd;
    uint16_t port = 0;
};

TEST(PortOwner, ReadsTheKernelsTablesForRealSockets) {
    // Past this point the test runs as root, which is why uid 0 is the "us" case below.
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another user needs root";
    struct Case {
        int family;
        const char* address;
        uid_t uid;
        PortOwner expected;
    };
    const std::vector<Case> cases = {
        {AF_INET, "127.0.0.1", 0, PortOwner::us},
        {AF_INET, "127.0.0.1", kNobodyUid, PortOwner::another_user},
        {AF_INET, "0.0.0.0", kNobodyUid, PortOwner::another_user},
        {AF_INET6, "::", kNobodyUid, PortOwner::another_user},
        {AF_INET6, "::ffff:127.0.0.1", kNobodyUid, PortOwner::another_user},
    };
    for (const Case& c : cases) {
        // Declared outside the inner block so that the port can be asked about again after the
        // listener is gone.
        uint16_t port = 0;
        {
            const OwnedListener listener(c.family, c.address, c.uid);
            port = listener.port;
            EXPECT_EQ(port_owner(port), c.expected) << c.address << " as uid " << c.uid;
            EXPECT_EQ(port_held_by_another_user(port), c.expected == PortOwner::another_user) << c.address;
        }
        // No connection was ever made, so closing the listener leaves nothing on the port, not
        // even a socket in time-wait.
        EXPECT_EQ(port_owner(port), PortOwner::nobody) << c.address << " once closed";
    }
}

TEST(LingeringListener, NamesTheProcessThatStillHoldsThePortAndSaysNothingOtherwise) {
    // Using our own uid lets this test run without root; the process it expects to be named is the
    // test itself.
    const OwnedListener listener(AF_INET, "127.0.0.1", ::geteuid());
    std::string command = read_file("/proc/self/comm");
    command.pop_back();  // its line break

    ::testing::internal::CaptureStderr();
    report_lingering_listener(listener.port);
    // The complete output is compared, so an extra line or a changed word fails as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::format("[corvanta-desktop] Port {} is still held after the server was stopped, by process {} ({}); "
                          "the program does not end it\n",
                          listener.port, ::getpid(), command));

    uint16_t free_port = 0;
    {
        const OwnedListener closed(AF_INET, "127.0.0.1", ::geteuid());
        // Binding and then closing yields a port that was free a moment ago, without relying on a
        // fixed number.
        free_port = closed.port;
    }
    ::testing::internal::CaptureStderr();
    report_lingering_listener(free_port);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace corvanta::sidecar::testing
