#pragma once
// Installing a verified update file for the running installation's package
// kind: a Debian or RPM package through the system's package tool with
// administrator rights, or an in-place replacement of the running AppImage.

#include "base/paths.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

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
    // Folders in which a temporary directory is tried, in order, to stage a
    // new AppImage.
    std::vector<std::filesystem::path> temp_dirs;

    // The search path and AppImage file of the path service; as places for
    // temporary directories the system's temporary folder, the user's cache
    // folder and, for an AppImage, the folder that holds it.
    static InstallEnvironment from_paths(const shell::PathService& paths);
    // The same for this process's path service.
    static InstallEnvironment from_process();
};

// What the package of an update must be before anything is installed.
struct ExpectedPackage {
    // The program's own package name.
    std::string name;
    // The announced release's version in the package's form
    // (package_version.hpp).
    std::string version;
    // This machine's architecture in the package kind's naming ("amd64",
    // "x86_64"); a package for every architecture ("all", "noarch") fits too.
    std::string architecture;
};

// Verified bytes in a sealed anonymous memory file: once sealed nobody, not
// even we, can write, shrink or grow it, and it has no name in any folder a
// user could change. Another process reads it through path() for as long as
// this object lives.
class SealedPackage {
public:
    // Fails when the system cannot seal, or when what the file holds once
    // sealed is not exactly `bytes` (another process of the user may have
    // opened it through /proc and written before the seals were on).
    [[nodiscard]] static Result<SealedPackage> seal(std::span<const unsigned char> bytes);

    // "/proc/<our pid>/fd/<n>": opening it gives a description of its own,
    // read from the start.
    std::string path() const;
    int fd() const { return fd_.get(); }

private:
    explicit SealedPackage(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Reads the package's own name, version and architecture from the sealed
// bytes (with dpkg-deb or rpm, found on the environment's search path) and
// compares them with `expected`. The error names what differed.
[[nodiscard]] Status check_package(std::string_view package_kind, const SealedPackage& package,
                                   const ExpectedPackage& expected, const InstallEnvironment& environment);

// `bytes` must already be verified. `package_kind` is "deb", "rpm", or
// anything else for an AppImage installation; a package must be `expected`
// (an AppImage has nothing to compare). Packages are installed from the
// sealed bytes: the package tool, running as administrator, is handed the
// sealed file's path.
[[nodiscard]] Status install_update(std::string_view package_kind, std::span<const unsigned char> bytes,
                                    const ExpectedPackage& expected, const InstallEnvironment& environment);

// Runs `command` as administrator: through pkexec, or else through "sudo -S"
// with a password asked for by zenity or kdialog.
[[nodiscard]] Status run_as_administrator(const std::vector<std::string>& command,
                                          const InstallEnvironment& environment);

// The new AppImage an update file holds: the file itself, or, when it is a
// gzip-compressed tar archive, the first AppImage in it, inflated into
// `unpacked` (which the answer then points into). Touches no file.
Result<std::span<const unsigned char>> appimage_in_update(std::span<const unsigned char> bytes,
                                                         std::vector<unsigned char>& unpacked);

// True when `bytes` is an ar archive whose first member is "debian-binary".
bool is_deb_package(std::span<const unsigned char> bytes);

}  // namespace corvanta::updater
