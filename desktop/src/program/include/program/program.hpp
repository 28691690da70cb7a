#pragma once
// The program itself: its start-up, hooks and commands, over the shell.

#include "facilities/deep_link.hpp"
#include "plugins/plugins.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace corvanta {

// What the program keeps while the application lives: the commands' workers
// and what they remember between calls, and the current links. `run` makes it
// before the application, whose commands and facilities refer to it, so it
// outlives them. When it ends, the workers stop first (a task under way
// finishes, queued ones are dropped), then what their tasks use goes.
class ProgramState {
public:
    ProgramState();
    ~ProgramState();
    ProgramState(const ProgramState&) = delete;
    ProgramState& operator=(const ProgramState&) = delete;

    deep_link::CurrentLinks links;

    struct Commands;
    Commands& commands() { return *commands_; }

private:
    std::unique_ptr<Commands> commands_;  // last: its workers stop before the rest goes
};

// The application as `run` assembles it over `state` and the loaded
// `context`: every facility, hook and command registered, in order, and
// nothing built yet.
shell::Builder assemble(ProgramState& state, const shell::Context& context);

// Assembles the application and runs it; the process ends inside.
[[noreturn]] void run();

// The program's five commands, working with `state`; the shell dispatches
// each call to one of them by its name.
std::vector<shell::Command> program_commands(ProgramState& state);

// Runs `task` on the commands' lifecycle worker, after the starts and stops
// submitted before it and before those submitted after.
void run_on_lifecycle_worker(ProgramState& state, std::function<void()> task);

// What an update's install is refused with while a server of ours runs.
inline constexpr std::string_view kServerStillRunningText =
    "Corvanta's server is still running, so no copy of your knowledge base can be taken; the update was not "
    "installed.";

// The update road's step before the install: when no server of ours runs
// (none in the child slot, none answering on the port), keeps a copy of the
// knowledge base named by `running_version`, telling the page how it goes
// through `events` ("BackupStarted", "BackupProgress", "BackupFinished").
// Blocks until the copy is made, on the lifecycle worker, so no start of the
// server overlaps it. Any failure (a server running, too little space, an
// unreadable file) is the text the install is refused with.
Status keep_copy_before_update(ProgramState& state, const AppHandle& app, std::string_view running_version,
                               const shell::UpdateEvents& events);

// Begins the server start on the commands' lifecycle worker without waiting
// for the page to ask, so the server and the web engine come up together. The
// page's next start request answers its failure, if it failed.
void begin_early_start(ProgramState& state, const AppHandle& app);

// The label of the main window, as the configuration names it.
std::string_view main_window_label(const AppHandle& app);

// Un-minimizes, shows and focuses the main window, ignoring every failure.
// Callable from any thread.
void focus_main_window(const AppHandle& app);

// A later copy's start reached this one: the main window comes forward.
void second_start_handler(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// A "deep-link://new-url" payload, a list of links: the main window comes
// forward. A payload that is not such a list is ignored.
void link_open_handler(const AppHandle& app, const Json& urls);

}  // namespace corvanta
