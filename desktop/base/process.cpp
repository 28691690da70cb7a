#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <format>
#include <ranges>
#include <set>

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

Status check(int error) {
    if (error != 0) return fail(os_error_text(error));
    return {};
}

// The attribute objects of one spawn, freed however the spawn goes.
class SpawnSetup {
public:
    SpawnSetup() {
        actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ready() const { return actions_ready_ && attributes_ready_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

// Points the child's `target` stream at what `output` asks for. A pipe's
// read end goes to `ours`, its write end to `theirs` (closed once started).
Status route_output(const Output& output, int target, SpawnSetup& setup, UniqueFd& ours,
                    std::vector<UniqueFd>& theirs) {
    if (std::holds_alternative<Null>(output))
        return check(posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", O_WRONLY, 0));
    if (const auto* file = std::get_if<UniqueFd>(&output))
        return check(posix_spawn_file_actions_adddup2(setup.actions(), file->get(), target));
    if (std::holds_alternative<Capture>(output)) {
        Pipe pipe = CORVANTA_TRY(make_pipe());
        CORVANTA_TRY(check(posix_spawn_file_actions_adddup2(setup.actions(), pipe.write.get(), target)));
        ours = std::move(pipe.read);
        theirs.push_back(std::move(pipe.write));
    }
    return {};
}

// Our environment with the command's variables added or replaced, or only
// the command's variables.
std::vector<std::string> child_environment(const Command& command) {
    std::set<std::string_view> replaced;
    for (const auto& [name, value] : command.env) replaced.insert(name);
    std::vector<std::string> entries;
    for (char** entry = command.clear_env ? nullptr : environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!replaced.contains(text.substr(0, text.find('=')))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Writes `input` to the child and reads its captured streams until all are
// done, whichever order the child uses them in. SIGPIPE is blocked on this
// thread meanwhile, so a child that stops reading is an error for the write,
// not the end of us.
Status exchange(Child::Pipes& pipes, std::string_view input, Outcome& outcome) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

    Status written;
    bool broken_pipe = false;
    if (pipes.input) {
        if (input.empty())
            pipes.input.reset();
        else
            ::fcntl(pipes.input.get(), F_SETFL, ::fcntl(pipes.input.get(), F_GETFL) | O_NONBLOCK);
    }
    std::array<std::pair<UniqueFd*, std::string*>, 2> readers = {std::pair{&pipes.output, &outcome.output},
                                                                 std::pair{&pipes.errors, &outcome.errors}};
    char buffer[4096];
    while (pipes.input || pipes.output || pipes.errors) {
        std::vector<pollfd> waiting;
        if (pipes.input) waiting.push_back({pipes.input.get(), POLLOUT, 0});
        for (const auto& [fd, text] : readers)
            if (*fd) waiting.push_back({fd->get(), POLLIN, 0});
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Closing our ends lets the child run on to its end, so the wait
            // that follows cannot hang on a child blocked on a full pipe.
            written = fail(os_error_text(errno));
            pipes.input.reset();
            pipes.output.reset();
            pipes.errors.reset();
            break;
        }
        for (const pollfd& ready : waiting) {
            if (ready.revents == 0) continue;
            if (pipes.input && ready.fd == pipes.input.get()) {
                const ssize_t n = ::write(ready.fd, input.data(), input.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n < 0) {
                    broken_pipe = errno == EPIPE;
                    written = fail(os_error_text(errno));
                    pipes.input.reset();
                    continue;
                }
                input.remove_prefix(static_cast<size_t>(n));
                if (input.empty()) pipes.input.reset();
                continue;
            }
            for (auto& [fd, text] : readers) {
                if (!*fd || ready.fd != fd->get()) continue;
                const ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    fd->reset();
                else
                    text->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    // Take the signal the broken pipe raised, so it does not fire once unblocked.
    if (broken_pipe) {
        const timespec zero{};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

}  // namespace

Result<std::optional<int>> Child::try_wait() {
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

Status Child::kill() {
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return {};
}

Result<int> Child::wait() {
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

Result<Child> spawn(const Command& command) {
    SpawnSetup setup;
    if (!setup.ready()) return fail(os_error_text(ENOMEM));
    Child::Pipes ours;
    std::vector<UniqueFd> theirs;

    if (!command.working_dir.empty())
        CORVANTA_TRY(check(posix_spawn_file_actions_addchdir_np(setup.actions(), command.working_dir.c_str())));
    if (std::holds_alternative<Null>(command.input)) {
        CORVANTA_TRY(check(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)));
    } else if (std::holds_alternative<std::string>(command.input)) {
        Pipe pipe = CORVANTA_TRY(make_pipe());
        CORVANTA_TRY(check(posix_spawn_file_actions_adddup2(setup.actions(), pipe.read.get(), STDIN_FILENO)));
        ours.input = std::move(pipe.write);
        theirs.push_back(std::move(pipe.read));
    }
    CORVANTA_TRY(route_output(command.output, STDOUT_FILENO, setup, ours.output, theirs));
    CORVANTA_TRY(route_output(command.errors, STDERR_FILENO, setup, ours.errors, theirs));
    // Descriptors that someone opened without close-on-exec (our bus
    // connection, the display socket, a library's files) must not leak into
    // the child, so everything above the standard streams goes.
    CORVANTA_TRY(check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1)));

    // The child starts with a clean signal state whatever we block or ignore;
    // an ignored SIGPIPE in particular would be inherited.
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    CORVANTA_TRY(check(posix_spawnattr_setsigmask(setup.attributes(), &empty_mask)));
    CORVANTA_TRY(check(posix_spawnattr_setsigdefault(setup.attributes(), &defaults)));
    CORVANTA_TRY(check(posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)));

    std::vector<std::string> argv_text{command.arg0.value_or(command.program.native())};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (!command.env.empty() || command.clear_env) {
        env_text = child_environment(command);
        envp = pointers(env_text);
    }

    pid_t pid = -1;
    // posix_spawnp searches PATH only for a name without a slash, which is
    // the lookup rule we want for a bare program name.
    const int error = posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                   envp.empty() ? environ : envp.data());
    if (error != 0) return fail(os_error_text(error));
    return Child(pid, std::move(ours));
}

Result<Outcome> run(const Command& command) {
    auto child = spawn(command);
    if (!child) return fail(std::format("could not start {}: {}", command.program.native(), child.error()));

    Outcome outcome;
    const auto* input = std::get_if<std::string>(&command.input);
    const Status written = exchange(child->pipes(), input ? std::string_view(*input) : std::string_view(), outcome);
    outcome.wait_status = CORVANTA_TRY(child->wait());
    if (WIFEXITED(outcome.wait_status)) outcome.exit_status = WEXITSTATUS(outcome.wait_status);
    if (WIFSIGNALED(outcome.wait_status)) outcome.signal = WTERMSIG(outcome.wait_status);
    // A child that succeeded without reading all of its input did not get
    // what it was meant to act on.
    if (!written && outcome.exit_status == 0) return fail(written.error());
    return outcome;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    for (const auto part : std::views::split(search_path, ':')) {
        std::string_view dir(part.begin(), part.end());
        // An empty entry means the current directory, which we never search.
        if (dir.empty()) continue;
        const auto candidate = std::filesystem::path(dir) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return std::format("exit status: {}", WEXITSTATUS(wait_status));
    if (!WIFSIGNALED(wait_status)) return std::format("unknown wait status {:#x}", wait_status);
    // The conventional names of the standard Linux signals, by number.
    static constexpr std::array<std::string_view, 32> names = {
        "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
        "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
        "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
    const int signal = WTERMSIG(wait_status);
    std::string text = std::format("signal: {}", signal);
    if (signal > 0 && signal < static_cast<int>(names.size())) text += std::format(" ({})", names[signal]);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
}

}  // namespace corvanta::process
