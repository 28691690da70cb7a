#pragma once
// The local server supervisor: where the server keeps its data, whether it
// answers, the one child the shell started, and bringing it up and down.
// Every operation is a plain blocking function that is safe on any thread.

#include "base/app_handle.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "sidecar/poison_lock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::sidecar {

inline constexpr uint16_t kSidecarPort = 15419;
inline constexpr std::chrono::seconds kStartupLimit{60};

std::string local_url();  // "http://localhost:15419"
std::string api_url();    // "http://localhost:15419/api/v1"

// What the page learns about the server, built fresh for every request.
struct CorvantaSidecarStatus {
    bool running = false;
    bool healthy = false;
    uint16_t port = kSidecarPort;
    std::optional<uint32_t> pid;
    std::string local_url;
    std::string api_url;
    std::string data_dir;
    std::string launch_mode;  // "managed", "external" or "stopped"
    std::optional<std::string> error;

    CorvantaSidecarStatus with_data_dir(std::filesystem::path path) &&;
};

// The record as one JSON object with its nine keys in fixed order.
Json to_json(const CorvantaSidecarStatus& status);

// CORVANTA_DATA_DIR when it holds more than white space, else ~/.corvanta/data.
Result<std::filesystem::path> corvanta_data_dir(const AppHandle& app);

// The child slot: at most the one server process the shell started and has
// not yet seen exit.
using SidecarSlot = std::optional<process::Child>;
using SidecarProcessLock = PoisonableMutex<SidecarSlot>;
SidecarProcessLock& sidecar_process();

// Whether a server on 127.0.0.1:15419 answers "GET /api/health" with 200.
bool is_corvanta_healthy();
// The same probe against any loopback port, for tests.
bool is_corvanta_healthy_on(uint16_t port);

// The exit status of a managed child once it has ended, and then what is left
// of its process group has been killed: a background process it started must
// not go on writing to the log, holding the port or the database. Nothing
// while it runs; never blocks.
Result<std::optional<int>> child_ended(process::Child& child);

// The record of a live managed child; empties the slot when it has exited.
Result<std::optional<CorvantaSidecarStatus>> running_child_status(SidecarSlot& slot);

CorvantaSidecarStatus status_with_health(const AppHandle& app, std::optional<CorvantaSidecarStatus> status,
                                         std::optional<std::string> error);

Result<CorvantaSidecarStatus> build_status(const AppHandle& app, std::optional<std::string> error);

// The command that starts the server: the installed server package when its
// manifest is sound, else the development workspace. Takes the log file.
Result<process::Command> build_sidecar_command(const AppHandle& app, const std::filesystem::path& data_dir,
                                               UniqueFd log_file);

Result<CorvantaSidecarStatus> start_corvanta_sidecar(const AppHandle& app);
// The same with another startup limit, so tests need not wait a minute.
Result<CorvantaSidecarStatus> start_corvanta_sidecar(const AppHandle& app,
                                                     std::chrono::steady_clock::duration startup_limit);

Status wait_for_sidecar(const std::filesystem::path& data_dir);
Status wait_for_sidecar(const std::filesystem::path& data_dir, std::chrono::steady_clock::duration limit);

// The failure message of a start, with the tail of the server's log.
std::string sidecar_start_error(std::string_view reason, const std::filesystem::path& data_dir);

// Hears of a managed child that ended on its own after it had answered the
// probe, at once: the exit message with the tail of its log. The slot is
// already empty then. Called on a thread of the supervisor's; a later call
// replaces the listener. A stop, or a server we did not start, says nothing.
using ExitListener = std::function<void(std::string message)>;
void on_managed_exit(ExitListener listener);

// Kills and reaps the managed child, if any. Servers we did not start are
// never touched.
Status stop_corvanta_sidecar_process();

// Ends a start under way: the child it waits for is stopped at once, and the
// start answers that its child was stopped. Does nothing to a running server.
// For a stop request, which would else be answered only once that start had
// ended.
Status stop_waiting_start();

}  // namespace corvanta::sidecar
