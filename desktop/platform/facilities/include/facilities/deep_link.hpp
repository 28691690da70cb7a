#pragma once
// Registering our link schemes with the desktop: a hidden desktop entry that
// claims "x-scheme-handler/{scheme}", made the user's default handler for it.

#include "base/paths.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::deep_link {

struct RegisterSettings {
    std::optional<std::filesystem::path> data_home;  // the XDG data home
    std::filesystem::path executable;                // its file name names the entry
    std::optional<std::filesystem::path> appimage;   // launched instead, when set
    std::string product_name;
    std::vector<std::string> schemes;
};

// $XDG_DATA_HOME when it is an absolute path, otherwise $HOME/.local/share.
std::optional<std::filesystem::path> xdg_data_home(const shell::PathService& paths);

// Settings for the running program: our own executable, $APPIMAGE if set.
Result<RegisterSettings> settings_for(const shell::PathService& paths, std::string product_name,
                                      std::vector<std::string> schemes);

// For each scheme: writes or updates "{executable file name}-handler.desktop"
// in <data home>/applications, then runs "update-desktop-database" on that
// folder and "xdg-mime default" for the scheme's type. Stops at the first
// failure and returns its error text.
Status register_schemes(const RegisterSettings& settings);

}  // namespace corvanta::deep_link
