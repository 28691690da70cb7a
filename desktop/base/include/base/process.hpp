#pragma once
// Starting other programs: with an argument list, never through a shell, with
// a clean signal state and none of our descriptors beyond the three standard
// streams. spawn() starts a child and hands back its handle; run() starts one
// and waits for it, feeding its input and collecting its output.

#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanta::process {

// Where a standard stream of the child comes from or goes to.
struct Inherit {};  // the same as ours
struct Null {};     // /dev/null
struct Capture {};  // a pipe whose other end we hold (run() collects it)

// Standard input: ours, /dev/null, or this text (which run() writes and
// then closes).
using Input = std::variant<Null, Inherit, std::string>;
// Standard output or error: ours, /dev/null, captured, or this open file.
using Output = std::variant<Inherit, Null, Capture, UniqueFd>;

struct Command {
    // A name without a slash is looked up on our search path (PATH).
    std::filesystem::path program;
    // The arguments after the program's name.
    std::vector<std::string> args;
    // What the child sees as its own name (argv[0]); the program by default.
    std::optional<std::string> arg0;
    // Where the child starts; ours when empty.
    std::filesystem::path working_dir;
    // Added to our environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // The child gets `env` alone, none of our environment.
    bool clear_env = false;
    Input input;
    Output output;
    Output errors;
    // The child leads a new process group of its own (its group id is its
    // pid), so it and whatever it starts can be ended together (kill_group),
    // and a terminal's Ctrl+C, sent to our group, does not reach it.
    bool own_process_group = false;
    // The kernel sends the child this signal when the *thread* that called
    // spawn() ends, not only the process: spawn on a thread that lives as
    // long as the child should. Set before exec, so it holds from the
    // child's first instruction; a child whose parent is gone already ends.
    std::optional<int> parent_death_signal;
};

// The handle of a started child. It owns the process id; letting go of the
// handle never signals the process.
class Child {
public:
    // Our ends of the pipes the command asked for (text input, captured output).
    struct Pipes {
        UniqueFd input, output, errors;
    };

    explicit Child(pid_t pid, Pipes pipes = {}) : pid_(pid), pipes_(std::move(pipes)) {}
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    pid_t pid() const { return pid_; }
    Pipes& pipes() { return pipes_; }

    // The raw wait status once the child has exited, nothing while it runs.
    // Never blocks.
    [[nodiscard]] Result<std::optional<int>> try_wait();

    // SIGKILL, unless the child has already been reaped (its id may then
    // belong to someone else).
    [[nodiscard]] Status kill();

    // SIGKILL to the child's whole process group, for a child spawned with
    // own_process_group. The group outlives a reaped child while any member
    // remains, so this reaches those too; an empty group is success. Once
    // the group is empty and the child reaped, its id is free for reuse, so
    // call this when the child ends, not at some later time.
    [[nodiscard]] Status kill_group();

    // Blocks until the child has ended and reaps it; the raw wait status.
    [[nodiscard]] Result<int> wait();

private:
    pid_t pid_;
    Pipes pipes_;
    std::optional<int> status_;
};

// Starts the command and returns once the child runs the program. The error
// is the system's error text, also for what failed in the child before exec.
[[nodiscard]] Result<Child> spawn(const Command& command);

struct Outcome {
    int wait_status = 0;
    // The exit status, or -1 when a signal ended the child.
    int exit_status = -1;
    // The signal that ended the child, or 0.
    int signal = 0;
    // What the child wrote where the command asked for Capture.
    std::string output;
    std::string errors;
};

// Starts the command, writes its text input (a reader that goes away early
// is an error, never a SIGPIPE for us), collects what it is asked to
// capture, and waits for it to end.
[[nodiscard]] Result<Outcome> run(const Command& command);

// The first executable file called `name` in the colon-separated
// `search_path`; a name with a slash is taken as it is.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when it did.
std::string exit_status_text(int wait_status);

}  // namespace corvanta::process
