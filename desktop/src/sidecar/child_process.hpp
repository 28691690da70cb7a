#pragma once
// The operating-system side of the supervisor: owned descriptors, the launch
// command as a plain description, spawning it, and the handle of a child.

#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::sidecar {

// A child-process description, ready to spawn. Standard input is always the
// null device; the two output descriptors are handed to the child as its
// standard output and standard error.
struct Command {
    // Looked up on the search path when it has no directory part.
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    // Added to the inherited environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
};

// The handle of a spawned child. It owns the process id; letting go of the
// handle never signals the process.
class SidecarChild {
public:
    explicit SidecarChild(pid_t pid) : pid_(pid) {}
    SidecarChild(SidecarChild&&) noexcept = default;
    SidecarChild& operator=(SidecarChild&&) noexcept = default;
    SidecarChild(const SidecarChild&) = delete;
    SidecarChild& operator=(const SidecarChild&) = delete;

    pid_t pid() const { return pid_; }

    // The raw wait status once the child has exited, nothing while it runs.
    // Never blocks.
    Result<std::optional<int>> try_wait();

    // SIGKILL, unless the child has already been reaped (its id may then
    // belong to someone else).
    Status kill();

    // Blocks until the child has ended and reaps it.
    Result<int> wait();

private:
    pid_t pid_;
    std::optional<int> status_;
};

// Starts the command. The child inherits no descriptor of ours except the
// three standard streams. The error is the system's error text.
Result<SidecarChild> spawn_command(Command& command);

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when it did.
std::string exit_status_text(int wait_status);

}  // namespace corvanta::sidecar
