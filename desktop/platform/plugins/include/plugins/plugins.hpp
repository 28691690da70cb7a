#pragma once
// The facilities the program registers with the shell, as plugins.

#include "facilities/deep_link.hpp"
#include "shell/shell.hpp"
#include "updater/facility.hpp"

namespace corvanta::shell {

// What the program does when a later copy hands its start over: the
// handover's arguments (the program path first) and working directory. Runs
// on the single-instance service's thread, not the UI thread.
using SecondStartHandler =
    std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// The single-instance facility: owns the application's name on the session
// bus; in a later copy it hands the start over and ends the process with
// status 0 inside its initialisation, so it must be the first plugin. A link
// in a handed-over start goes to the deep-link facility (`links`) before
// `on_second_start` runs. The name is given up on the final exit event.
Plugin single_instance_plugin(deep_link::CurrentLinks& links, SecondStartHandler on_second_start);

// "plugin:opener|…": opens addresses inside the granted scope with the
// user's default application.
Plugin opener_plugin();

// "plugin:autostart|…": launch at login, with the default launcher kind and
// no extra arguments for the program started at login.
Plugin autostart_plugin();

// "plugin:deep-link|…": the configured schemes and the current links, which
// the program keeps in `links` for the application's life. Takes in the link
// of the process's own command line when it initialises.
Plugin deep_link_plugin(deep_link::CurrentLinks& links);

// Hands a command line (the program path first) to the deep-link facility: a
// single link of a configured scheme becomes the current link in `links` and
// is announced with "deep-link://new-url". Safe from any thread.
void take_in_deep_link(const AppHandle& app, deep_link::CurrentLinks& links, const std::vector<std::string>& args);

// Calls `handler` with the payload of every "deep-link://new-url" event for
// the rest of the application's life.
void on_deep_link_opened(const AppHandle& app, std::function<void(const Json& urls)> handler);

// What the program does with an update in hand and nothing of it installed
// yet: called after the package has been downloaded and verified, on the
// install's background thread. `events` reaches the page on the channel the
// download's events took (when the page gave one). A failure stops the
// install: the page is answered with its text, and nothing is installed.
using UpdateEvents = std::function<void(Json event)>;
using BeforeInstall = std::function<Status(const AppHandle& app, const UpdateEvents& events)>;

// "plugin:updater|…": checks the release feed with `comparator` as the
// version comparison, then downloads, verifies and installs updates, calling
// `before_install` (when set) between the verification and the install.
Plugin updater_plugin(updater::Comparator comparator, BeforeInstall before_install = {});

// Registers every configured link scheme with the desktop.
Status register_deep_link_schemes(const AppHandle& app);

}  // namespace corvanta::shell
