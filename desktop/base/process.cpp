#include "base/process.hpp"

#include "base/env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// What one of the child's standard streams becomes: a descriptor of ours put
// in its place, or ours left as it is (-1). Every descriptor given here is
// above the standard three, so putting one in place never overwrites another
// that is still to be placed.
using Streams = std::array<int, 3>;

// A descriptor above the standard streams for `fd`: itself, or a
// close-on-exec copy held in `held` when ours were closed and it landed
// among them.
Result<int> above_standard(int fd, std::vector<UniqueFd>& held) {
    if (fd > STDERR_FILENO) return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) return fail(os_error_text(errno));
    held.emplace_back(copy);
    return copy;
}

// /dev/null, opened here rather than in the child so that the child only
// puts descriptors in place.
Result<int> open_null(int flags, std::vector<UniqueFd>& held) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    held.emplace_back(fd);
    return above_standard(fd, held);
}

// Points the child's `target` stream at what `output` asks for. A pipe's
// read end goes to `ours`; what the child alone uses goes to `theirs`, which
// we close once it has started.
Status route_output(const Output& output, int target, Streams& streams, UniqueFd& ours, std::vector<UniqueFd>& theirs) {
    if (std::holds_alternative<Null>(output)) {
        streams[target] = CORVANTA_TRY(open_null(O_WRONLY, theirs));
    } else if (const auto* file = std::get_if<UniqueFd>(&output)) {
        streams[target] = CORVANTA_TRY(above_standard(file->get(), theirs));
    } else if (std::holds_alternative<Capture>(output)) {
        Pipe pipe = CORVANTA_TRY(make_pipe());
        ours = std::move(pipe.read);
        streams[target] = CORVANTA_TRY(above_standard(pipe.write.get(), theirs));
        theirs.push_back(std::move(pipe.write));
    }
    return {};
}

// Everything the child does between fork and exec, worked out beforehand:
// after a fork in a program with threads, the child may only make system
// calls (another thread may have held the allocator's lock, for one).
struct ChildPlan {
    const char* program = nullptr;  // a path: the search is done
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // ours when null
    Streams streams{-1, -1, -1};
    bool own_process_group = false;
    int parent_death_signal = 0;  // none when 0
    pid_t parent = 0;
    int report = -1;  // where the child writes the error that stopped it
};

// The child's failure before exec, written to the report pipe for spawn()
// to return; a successful exec closes the pipe instead, which is how the
// parent tells the two apart.
[[noreturn]] void give_up(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child side of spawn(): async-signal-safe calls only.
[[noreturn]] void become_child(const ChildPlan& plan) {
    if (plan.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) give_up(plan.report, errno);
        // A parent that died before the setting took hold sends nothing, and
        // this child would run on alone: it goes at once. (The spawning
        // thread itself cannot end first: it waits in spawn() until exec.)
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (plan.own_process_group && ::setpgid(0, 0) != 0) give_up(plan.report, errno);

    // None of our handlers may run in the child, where they would act on our
    // copy of the program's state; exec would reset them anyway. An ignored
    // SIGPIPE goes back to the default as well (exec keeps what is ignored),
    // and nothing stays blocked. Until here every signal was blocked, as the
    // parent blocked them all around the fork.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        // The C library's own signals, which are not ours to change, answer an error.
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
        if (action.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
        action = {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) give_up(plan.report, errno);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0) give_up(plan.report, errno);
    }
    // Descriptors that someone opened without close-on-exec (our bus
    // connection, the display socket, a library's files) must not leak into
    // the child, so everything above the standard streams goes at exec: the
    // report pipe stays open until then.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) give_up(plan.report, errno);
    ::execve(plan.program, plan.argv, plan.envp);
    give_up(plan.report, errno);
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

Status Child::kill_group() {
    // The group keeps the child's id for as long as any member lives, also
    // after the child itself was reaped, so this reaches what it left behind.
    // No group of that id means nobody is left.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno));
    return {};
}

Result<Child> spawn(const Command& command) {
    // A name without a slash is looked up on our search path here, as
    // execvp would, so that the child has nothing left to search.
    std::filesystem::path program = command.program;
    if (!command.program.native().contains('/')) {
        auto found = find_program(command.program.native(), env::get("PATH").value_or("/bin:/usr/bin"));
        if (!found) return fail(os_error_text(ENOENT));
        program = std::move(*found);
    }
    std::vector<std::string> argv_text{command.arg0.value_or(command.program.native())};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (!command.env.empty() || command.clear_env) {
        env_text = child_environment(command);
        envp = pointers(env_text);
    }

    Child::Pipes ours;
    std::vector<UniqueFd> theirs;
    Streams streams{-1, -1, -1};
    if (std::holds_alternative<Null>(command.input)) {
        streams[STDIN_FILENO] = CORVANTA_TRY(open_null(O_RDONLY, theirs));
    } else if (std::holds_alternative<std::string>(command.input)) {
        Pipe pipe = CORVANTA_TRY(make_pipe());
        ours.input = std::move(pipe.write);
        streams[STDIN_FILENO] = CORVANTA_TRY(above_standard(pipe.read.get(), theirs));
        theirs.push_back(std::move(pipe.read));
    }
    CORVANTA_TRY(route_output(command.output, STDOUT_FILENO, streams, ours.output, theirs));
    CORVANTA_TRY(route_output(command.errors, STDERR_FILENO, streams, ours.errors, theirs));
    Pipe report = CORVANTA_TRY(make_pipe());

    const ChildPlan plan{
        .program = program.c_str(),
        .argv = argv.data(),
        .envp = envp.empty() ? environ : envp.data(),
        .working_dir = command.working_dir.empty() ? nullptr : command.working_dir.c_str(),
        .streams = streams,
        .own_process_group = command.own_process_group,
        .parent_death_signal = command.parent_death_signal.value_or(0),
        .parent = ::getpid(),
        .report = report.write.get(),
    };
    // Every signal stays blocked across the fork, so none of our handlers
    // can run in the child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(plan);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(os_error_text(fork_error));

    // The child's ends are its own now. Our copy of the report pipe's write
    // end goes too, so the read below ends when the child's does: at exec.
    theirs.clear();
    report.write.reset();
    int error = 0;
    ssize_t reported;
    do {
        reported = ::read(report.read.get(), &error, sizeof error);
    } while (reported < 0 && errno == EINTR);
    if (reported > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(error));
    }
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
