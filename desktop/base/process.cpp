#include "base/process.hpp"
#include "base/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <format>
#include <ranges>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace corvanta::process {

namespace {

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Writes all of `text`, treating a reader that went away as an error rather
// than letting SIGPIPE end the whole program. Only this thread's mask changes.
Status write_all(int fd, std::string_view text) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    Status status;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            status = fail(os_error_text(errno));
            if (errno == EPIPE) {
                // Take the pending signal so it does not fire once unblocked.
                const timespec zero{};
                sigtimedwait(&pipe_only, nullptr, &zero);
            }
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void wait_for(pid_t pid, Outcome& outcome) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    for (const auto part : std::views::split(search_path, ':')) {
        std::string_view dir(part.begin(), part.end());
        // An empty entry means the current directory, which we never search.
        if (dir.empty()) continue;
        const auto candidate = std::filesystem::path(dir) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return fail("no program to run");

    std::vector<std::string> env_text;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!std::string_view(*entry).starts_with("PATH=")) env_text.emplace_back(*entry);
    env_text.push_back("PATH=" + options.search_path);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_text = argv;
    std::vector<char*> args;
    for (auto& arg : arg_text) args.push_back(arg.data());
    args.push_back(nullptr);

    FileActions actions;
    std::optional<Pipe> input, output;
    if (options.input) {
        auto made = make_pipe();
        if (!made) return fail(made.error());
        input = std::move(*made);
        posix_spawn_file_actions_adddup2(actions.get(), input->read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_output || options.capture_errors) {
        auto made = make_pipe();
        if (!made) return fail(made.error());
        output = std::move(*made);
        if (options.capture_output) {
            posix_spawn_file_actions_adddup2(actions.get(), output->write.get(), STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(actions.get(), output->write.get(), STDERR_FILENO);
        }
    }
    // Whatever else is open in this process (bus connections, display
    // sockets, descriptors opened by libraries without close-on-exec) stays
    // with us.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, arg_text[0].c_str(), actions.get(), nullptr, args.data(), envp.data());
    if (error != 0) return fail(std::format("could not start {}: {}", argv[0], os_error_text(error)));

    Outcome outcome;
    Status written;
    if (input) {
        input->read.reset();
        written = write_all(input->write.get(), *options.input);
        input->write.reset();
    }
    if (output) {
        output->write.reset();
        outcome.output = read_all(output->read.get());
    }
    wait_for(pid, outcome);
    if (!written && outcome.exit_status == 0) return fail(written.error());
    return outcome;
}

}  // namespace corvanta::process
