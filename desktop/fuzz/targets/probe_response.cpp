// Whatever a local process on the server's port answers to the health probe.
// A listener on a port of its own plays that process: it sends the input
// as its whole answer and hangs up.

#include "../fuzz_input.hpp"

#include "sidecar/sidecar.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

using namespace corvanta;

namespace {

class Listener {
public:
    Listener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    uint16_t port() const { return port_; }

    void answer_with(std::string_view response) {
        const std::lock_guard lock(mutex_);
        response_ = response;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char request[1024];
            (void)::recv(client, request, sizeof request, 0);
            std::string response;
            {
                const std::lock_guard lock(mutex_);
                response = response_;
            }
            for (std::string_view rest = response; !rest.empty();) {
                const ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                rest.remove_prefix(static_cast<size_t>(sent));
            }
            ::close(client);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::string response_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Listener listener;  // lives as long as the process; its thread never ends
    listener.answer_with(fuzz::text_of(data, size));
    (void)sidecar::is_corvanta_healthy_on(listener.port());
    return 0;
}
