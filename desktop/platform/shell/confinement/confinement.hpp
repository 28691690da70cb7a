#pragma once
// Whether the web content runs confined. The engine can start each web
// process inside bubblewrap, in mount, pid and network namespaces of its
// own, but where bubblewrap cannot create them (a system that forbids
// unprivileged user namespaces, a missing helper) the view would get no web
// process at all. So bubblewrap is asked once, before the first view, and
// the confinement is turned on only where it works.
//
// Kept apart from the window so the decision can be checked without a
// display; nothing here includes GTK or WebKit.

#include "base/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::shell::confinement {

// Where the engine keeps the web content's data (cookies, local storage,
// IndexedDB) and caches: folders named by the application identifier under
// the XDG data and cache homes. They are the only folders of the user's that
// a confined web process sees.
struct WebDataFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// Nothing when there is neither a home folder nor XDG variables to find them by.
std::optional<WebDataFolders> web_data_folders(const PathService& paths, std::string_view identifier);

// The engine runs its helpers from the paths it was built with, never from
// the search path.
inline constexpr std::string_view kEngineBubblewrap = "/usr/bin/bwrap";
inline constexpr std::string_view kEngineDbusProxy = "/usr/bin/xdg-dbus-proxy";

struct Sources {
    std::filesystem::path engine_bubblewrap{kEngineBubblewrap};
    std::filesystem::path engine_dbus_proxy{kEngineDbusProxy};
    // Where the probe finds the bwrap it runs. On any ordinary system that is
    // the engine's own file; a stand-in placed earlier on it decides instead.
    std::string search_path;
    // The web data folders, which the engine binds into the web process's
    // mount namespace. bubblewrap refuses to bind a source that cannot
    // exist, and the web process then never starts; a folder made here is
    // the user's alone.
    std::vector<std::filesystem::path> engine_folders;
    // The Wayland display as the engine finds it for the web process: the
    // runtime folder joined with WAYLAND_DISPLAY, even when that is an
    // absolute path as GTK allows. Empty outside a Wayland session.
    std::filesystem::path engine_wayland_socket;
};

struct Decision {
    bool confined = false;
    std::string reason;  // why the content runs unconfined; empty when confined
};

// Checks that the engine's helpers are there, then runs bwrap with the
// namespaces the engine asks for around `true`. Blocks while it runs.
Decision decide(const Sources& sources);

}  // namespace corvanta::shell::confinement
