#pragma once
// Shared pieces of the supervisor tests: server packages on disk, an
// application handle with chosen paths, and a small TCP server whose
// behaviour each test picks.

#include "sidecar/sidecar.hpp"
#include "test/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::sidecar::testing {

namespace fs = std::filesystem;
using corvanta::testing::read_file;
using corvanta::testing::ScopedCwd;
using corvanta::testing::ScopedEnv;
using corvanta::testing::ScopedUmask;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

// A resource directory holding "corvanta-server/" with the given manifest and
// files (paths relative to the package directory).
inline fs::path make_package(const fs::path& resources, std::string_view manifest,
                             const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path package = resources / "corvanta-server";
    write_file(package / "entry.json", manifest);
    for (const auto& [name, content] : files) write_file(package / name, content);
    return package;
}

inline AppHandle app_with(std::optional<fs::path> home, std::optional<fs::path> resources) {
    return AppHandle(shell::PathService({.home_dir = std::move(home), .resource_dir = std::move(resources)}));
}

// A socket listening on 127.0.0.1:`port` (0 picks a free one), or -1 with
// errno set. It makes system calls only, so a forked child may call it too.
inline int bind_loopback_listener(uint16_t port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        const int error = errno;
        ::close(listener);
        errno = error;
        return -1;
    }
    return listener;
}

// A loopback TCP server on a chosen port (0 picks a free one).
class FakeServer {
public:
    enum class Mode {
        reply_and_close,  // answer each request with `reply`, then close
        reply_keep_open,  // answer, but never close the connection
        accept_silently,  // accept and never write anything
        never_accept,     // listen only; the kernel completes connections
        trickle,          // answer, then one more byte every 300 ms until the peer goes
        flood,            // answer, then bytes as fast as the peer takes them until it goes
    };

    // The first `refuse_first` requests are answered 503 instead of `reply`:
    // a server that listens before it is ready.
    FakeServer(uint16_t port, Mode mode, std::string reply = {}, int refuse_first = 0)
        : mode_(mode), reply_(std::move(reply)), refuse_first_(refuse_first) {
        listener_ = bind_loopback_listener(port);
        if (listener_ < 0) ADD_FAILURE() << "cannot listen on port " << port << ": " << std::strerror(errno);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        [[maybe_unused]] int piped = ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeServer() {
        [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::string first_request() {
        std::lock_guard lock(mutex_);
        return first_request_;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{stop_[0], POLLIN, 0},
                             {listener_, static_cast<short>(mode_ == Mode::never_accept ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if ((fds[1].revents & POLLIN) == 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++accepted_;
            if (mode_ == Mode::accept_silently) {
                held_.push_back(connection);
                continue;
            }
            std::string request = read_request(connection);
            {
                std::lock_guard lock(mutex_);
                if (first_request_.empty()) first_request_ = request;
            }
            const std::string& reply = accepted_.load() <= refuse_first_ ? kNotReady : reply_;
            (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            if (mode_ == Mode::trickle || mode_ == Mode::flood) stream(connection);
            if (mode_ == Mode::reply_keep_open)
                held_.push_back(connection);
            else
                ::close(connection);
        }
    }

    void stream(int connection) const {
        const std::string chunk(mode_ == Mode::flood ? 64 * 1024 : 1, 'x');
        for (;;) {
            pollfd stop{stop_[0], POLLIN, 0};
            if (::poll(&stop, 1, mode_ == Mode::trickle ? 300 : 0) != 0) return;
            if (::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    static std::string read_request(int connection) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) break;
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<size_t>(got));
        }
        return request;
    }

    inline static const std::string kNotReady = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    Mode mode_;
    std::string reply_;
    int refuse_first_ = 0;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::string first_request_;
};

// Sockets made on this thread inside the scope belong to `uid` in the
// kernel's socket tables: the kernel lists a socket under the file-system
// user that made it. Changing it needs root; tests check geteuid() first.
class ScopedFsuid {
public:
    explicit ScopedFsuid(uid_t uid) : previous_(static_cast<uid_t>(::setfsuid(uid))) {}
    ~ScopedFsuid() { ::setfsuid(previous_); }
    ScopedFsuid(const ScopedFsuid&) = delete;
    ScopedFsuid& operator=(const ScopedFsuid&) = delete;

private:
    uid_t previous_;
};

// A user id that is not ours, for sockets of "another user".
inline constexpr uid_t kNobodyUid = 65534;

}  // namespace corvanta::sidecar::testing
