// The server's address, data location, child slot, health probe and the
// status record built from them.

#include "listener.hpp"
#include "loopback.hpp"
#include "record.hpp"
#include "sidecar/sidecar.hpp"
#include "watch.hpp"

#include "base/env.hpp"
#include "base/text.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <format>

namespace corvanta::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProbeConnectLimit{500};
constexpr std::chrono::milliseconds kProbeReadLimit{800};
// A health answer is a status line and a few headers.
constexpr std::chrono::milliseconds kProbeOverallLimit{2000};
constexpr std::size_t kProbeMaxBytes = 64 * 1024;

CorvantaSidecarStatus base_record() {
    CorvantaSidecarStatus status;
    status.port = kSidecarPort;
    status.local_url = local_url();
    status.api_url = api_url();
    return status;
}

bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace

std::string local_url() { return std::format("http://localhost:{}", kSidecarPort); }

std::string api_url() { return std::format("{}/api/v1", local_url()); }

CorvantaSidecarStatus CorvantaSidecarStatus::with_data_dir(fs::path path) && {
    data_dir = path_to_text(path);
    return std::move(*this);
}

Json to_json(const CorvantaSidecarStatus& status) {
    const auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{
        {"running", status.running},   {"healthy", status.healthy},        {"port", status.port},
        {"pid", optional(status.pid)}, {"localUrl", status.local_url},     {"apiUrl", status.api_url},
        {"dataDir", status.data_dir},  {"launchMode", status.launch_mode}, {"error", optional(status.error)},
    };
}

Result<fs::path> corvanta_data_dir(const AppHandle& app) {
    // The value is used as given; trimming only decides whether it says anything.
    if (const auto value = env::get_utf8("CORVANTA_DATA_DIR"); value && !trim_unicode_whitespace(*value).empty())
        return fs::path(*value);
    const auto& home = app.path().home_dir();
    if (!home) return fail("unknown path");
    return *home / ".corvanta" / "data";
}

SidecarProcessLock& sidecar_process() {
    static SidecarProcessLock CORVANTA_SIDECAR_PROCESS;
    return CORVANTA_SIDECAR_PROCESS;
}

// Another user's server is never ours to show, however well it answers.
bool is_corvanta_healthy() { return is_corvanta_healthy_on(kSidecarPort) && !port_held_by_another_user(kSidecarPort); }

bool is_corvanta_healthy_on(uint16_t port) {
    auto connection = connect_loopback(port, kProbeConnectLimit);
    if (!connection) return false;
    const int socket = connection->get();

    const std::string request =
        std::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    if (!send_all(socket, request)) return false;

    // Each read may take the read limit, but the whole answer no longer than
    // the overall one and no more than a health answer could ever need:
    // a peer that trickles or floods is simply not healthy.
    const auto deadline = std::chrono::steady_clock::now() + kProbeOverallLimit;
    std::string response;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(std::min<std::chrono::steady_clock::duration>(
            kProbeReadLimit, deadline - std::chrono::steady_clock::now()));
        if (left.count() <= 0) return false;
        timeval timeout{static_cast<time_t>(left.count() / 1'000'000),
                        static_cast<suseconds_t>(left.count() % 1'000'000)};
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;  // includes a time limit running out
        }
        response.append(buffer, static_cast<size_t>(got));
        if (response.size() > kProbeMaxBytes) return false;
    }
    if (!is_valid_utf8(response) || response.size() < 12) return false;
    const std::string_view status_line = std::string_view(response).substr(0, 12);
    return status_line == "HTTP/1.1 200" || status_line == "HTTP/1.0 200";
}

Result<std::optional<int>> child_ended(process::Child& child) {
    // Looked at without reaping: until it is reaped, the child's id cannot
    // pass to another process, so its group id names the child's group alone.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child.pid())
        (void)child.kill_group();
    return child.try_wait();
}

Result<std::optional<CorvantaSidecarStatus>> running_child_status(SidecarSlot& slot) {
    if (!slot) return std::optional<CorvantaSidecarStatus>();
    if (const auto exited = CORVANTA_TRY(child_ended(*slot))) {
        note_reaped(slot->pid(), *exited);
        remove_server_record(slot->pid());
        slot.reset();
        return std::optional<CorvantaSidecarStatus>();
    }
    CorvantaSidecarStatus status = base_record();
    status.running = true;
    status.healthy = false;
    status.pid = static_cast<uint32_t>(slot->pid());
    status.launch_mode = "managed";
    return status;
}

CorvantaSidecarStatus status_with_health(const AppHandle& app, std::optional<CorvantaSidecarStatus> status,
                                         std::optional<std::string> error) {
    const fs::path data_dir = corvanta_data_dir(app).value_or(fs::path());
    const bool healthy = is_corvanta_healthy();
    if (!status) {
        CorvantaSidecarStatus fresh = base_record();
        fresh.running = healthy;
        fresh.healthy = healthy;
        fresh.data_dir = path_to_text(data_dir);
        fresh.launch_mode = healthy ? "external" : "stopped";
        fresh.error = std::move(error);
        return fresh;
    }
    CorvantaSidecarStatus record = std::move(*status);
    record.healthy = healthy;
    record.running = record.running || healthy;
    record.launch_mode = record.running ? "managed" : "stopped";
    record.error = std::move(error);
    return std::move(record).with_data_dir(data_dir);
}

Result<CorvantaSidecarStatus> build_status(const AppHandle& app, std::optional<std::string> error) {
    const fs::path data_dir = CORVANTA_TRY(corvanta_data_dir(app));
    auto slot = CORVANTA_TRY(sidecar_process().lock());
    auto child = CORVANTA_TRY(running_child_status(*slot));
    // The probe runs under the lock so that a status never mixes a child
    // that another thread is replacing with the probe of its successor.
    return status_with_health(app, std::move(child), std::move(error)).with_data_dir(data_dir);
}

}  // namespace corvanta::sidecar
