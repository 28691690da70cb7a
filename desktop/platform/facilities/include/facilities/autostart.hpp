#pragma once
// Launch at login: an XDG autostart entry, "{product name}.desktop" in
// $HOME/.config/autostart. The entry's existence is the setting.

#include "base/paths.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::autostart {

struct Settings {
    std::optional<std::filesystem::path> home_dir;
    std::string product_name;
    std::filesystem::path executable;  // what the desktop starts at login
    std::vector<std::string> args;     // appended to the Exec line
};

// Settings for the running program, from the path service: the home
// directory, and as executable the AppImage file when we run from one,
// otherwise our own executable.
Result<Settings> settings_for(const shell::PathService& paths, std::string product_name,
                              std::vector<std::string> args = {});

// The entry's text, as enable writes it.
std::string entry_text(const Settings& settings);

// True exactly when the entry file exists.
Result<bool> is_enabled(const Settings& settings);

// Writes the entry, creating the autostart folder when needed.
Status enable(const Settings& settings);

// Removes the entry if it exists.
Status disable(const Settings& settings);

}  // namespace corvanta::autostart
