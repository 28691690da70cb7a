#pragma once
// Installing a verified update file for the running installation's package
// kind: a Debian or RPM package through the system's package tool with
// administrator rights, or an in-place replacement of the running AppImage.

#include "base/paths.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::updater {

struct InstallEnvironment {
    // Where "pkexec", "zenity", "kdialog", "sudo" and the package tools are
    // looked up; also the PATH the started programs see.
    std::string search_path;
    // The running AppImage, when this installation is one.
    std::optional<std::filesystem::path> appimage;
    // Folders in which a temporary directory is tried, in order.
    std::vector<std::filesystem::path> temp_dirs;

    // The search path and AppImage file of the path service; as places for
    // temporary directories the system's temporary folder, the user's cache
    // folder and, for an AppImage, the folder that holds it.
    static InstallEnvironment from_paths(const shell::PathService& paths);
    // The same for this process's path service.
    static InstallEnvironment from_process();
};

// `bytes` must already be verified. `package_kind` is "deb", "rpm", or
// anything else for an AppImage installation.
Status install_update(std::string_view package_kind, std::span<const unsigned char> bytes,
                      const InstallEnvironment& environment);

// Runs `command` as administrator: through pkexec, or else through "sudo -S"
// with a password asked for by zenity or kdialog.
Status run_as_administrator(const std::vector<std::string>& command, const InstallEnvironment& environment);

// True when `bytes` is an ar archive whose first member is "debian-binary".
bool is_deb_package(std::span<const unsigned char> bytes);

}  // namespace corvanta::updater
