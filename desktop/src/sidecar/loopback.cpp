#include "loopback.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <format>
#include <memory>
#include <string>

namespace corvanta::sidecar {

Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and service only, so no name lookup can block outside the limit.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); error != 0 || found == nullptr) {
        return fail(std::format("could not resolve 127.0.0.1:{}: {}", port, gai_strerror(error)));
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    const addrinfo& first = *addresses;

    UniqueFd socket(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
    if (!socket) return fail(os_error_text(errno));

    if (::connect(socket.get(), first.ai_addr, first.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(os_error_text(errno));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd waiting{socket.get(), POLLOUT, 0};
        for (;;) {
            // Worked out anew each pass, so a signal does not extend the limit. Rounding up turns
            // 0.4 ms left into 1, not a 0 that would end the wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) break;
            if (ready == 0) return fail(os_error_text(ETIMEDOUT));
            if (errno != EINTR) return fail(os_error_text(errno));
        }
        // A failed connect also wakes poll, so only SO_ERROR tells a refusal from success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(os_error_text(errno));
        if (error != 0) return fail(os_error_text(error));
    }

    // Clears just the one flag and keeps the others.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
    return socket;
}

}  // namespace corvanta::sidecar
