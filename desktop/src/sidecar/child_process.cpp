#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <format>
#include <set>
#include <string_view>

extern char** environ;

namespace corvanta::sidecar {

Result<std::optional<int>> SidecarChild::try_wait() {
    if (status_) return status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return fail(os_error_text(errno));
    if (done == 0) return std::optional<int>();
    status_ = status;
    return status_;
}

Status SidecarChild::kill() {
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return {};
}

Result<int> SidecarChild::wait() {
    if (status_) return *status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return fail(os_error_text(errno));
    status_ = status;
    return status;
}

namespace {

// Frees the spawn attribute objects however spawn_command leaves.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool have_actions = false;
    bool have_attributes = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attributes) posix_spawnattr_destroy(&attributes);
    }
};

// Our environment with the command's variables added or replaced.
std::vector<std::string> child_environment(const Command& command) {
    std::set<std::string_view> replaced;
    for (const auto& [name, value] : command.env) replaced.insert(name);
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (!replaced.contains(name)) entries.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

Result<SidecarChild> spawn_command(Command& command) {
    SpawnSetup setup;
    int error = posix_spawn_file_actions_init(&setup.actions);
    if (error != 0) return fail(os_error_text(error));
    setup.have_actions = true;
    error = posix_spawnattr_init(&setup.attributes);
    if (error != 0) return fail(os_error_text(error));
    setup.have_attributes = true;

    auto& actions = setup.actions;
    const std::string working_dir = command.working_dir.native();
    if (!working_dir.empty()) error = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    if (error == 0) error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0 && command.stdout_fd) error = posix_spawn_file_actions_adddup2(&actions, command.stdout_fd.get(), STDOUT_FILENO);
    if (error == 0 && command.stderr_fd) error = posix_spawn_file_actions_adddup2(&actions, command.stderr_fd.get(), STDERR_FILENO);
    // Descriptors that someone opened without close-on-exec (our bus
    // connection, the display socket, a test's pipes) must not leak into a
    // long-lived server, so everything above the standard streams goes.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (error != 0) return fail(os_error_text(error));

    // The server should start with a clean signal state whatever the shell
    // blocks or ignores; an ignored SIGPIPE in particular would be inherited.
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program = command.program.native();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& arg : command.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(command);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH only for a name without a slash, which is
    // the lookup rule we want for a bare program name.
    error = posix_spawnp(&pid, program.c_str(), &actions, &setup.attributes, argv.data(), envp.data());
    if (error != 0) return fail(os_error_text(error));
    return SidecarChild(pid);
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return std::format("exit status: {}", WEXITSTATUS(wait_status));
    if (!WIFSIGNALED(wait_status)) return std::format("unknown wait status {:#x}", wait_status);
    // The conventional names of the standard Linux signals, by number.
    static constexpr std::array<std::string_view, 32> names = {
        "",       "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",  "SIGBUS",
        "SIGFPE", "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM",  "SIGTERM",
        "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",
        "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",  "SIGPWR",   "SIGSYS"};
    const int signal = WTERMSIG(wait_status);
    std::string text = std::format("signal: {}", signal);
    if (signal > 0 && signal < static_cast<int>(names.size())) text += std::format(" ({})", names[signal]);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
}

}  // namespace corvanta::sidecar
