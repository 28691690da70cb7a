#pragma once
// The road to administrator rights for installing a package: pkexec, or else
// sudo with a password asked for by a dialog. Every program on it is run from
// the system's own folders with a small environment of our choosing, so that
// nothing the user's PATH or environment names runs beside the password or
// as root.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::updater {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The programs of the road, by absolute path.
namespace system_programs {
inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr const char* kSudo = "/usr/bin/sudo";
inline constexpr const char* kZenity = "/usr/bin/zenity";
inline constexpr const char* kKdialog = "/usr/bin/kdialog";
inline constexpr const char* kDpkg = "/usr/bin/dpkg";
inline constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
inline constexpr const char* kRpm = "/usr/bin/rpm";
inline constexpr const char* kShell = "/bin/sh";
// The search path the road's programs get: the system's folders alone.
inline constexpr const char* kSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";
}  // namespace system_programs

// The environment the road's programs get, from ours ("NAME=value" entries):
// what a dialog needs to reach the display, the session bus and the user's
// language, and the system's search path. Nothing else passes, so no
// variable that makes a program load code (LD_*, GTK_MODULES, GIO_*,
// QT_PLUGIN_PATH, ...) reaches the dialog that reads the password or the
// programs that run as root.
Environment privileged_environment(std::span<const char* const> ours);
// The same for this process's environment.
Environment privileged_environment();

// The start time of a process, in clock ticks after boot, from the text of
// its /proc/<pid>/stat (field 22, counted after the last ')' that closes its
// name, which may hold anything). Nothing when the text does not have it.
std::optional<std::uint64_t> start_time_from_stat(std::string_view stat);

// The command that runs `tool` (an absolute path, then its arguments) as
// root on descriptor `fd` of this process, handed to it as a path under
// /proc. The fixed script it runs opens the descriptor first, then makes sure
// that process `pid` is still the one that started at `start_time`, and only
// then runs the tool on the descriptor it opened itself. A program that has
// ended (and a process that took its pid since) gets nothing installed. The
// values travel as arguments, never inside the script's text.
std::vector<std::string> install_from_descriptor(const std::vector<std::string>& tool, int pid,
                                                 std::uint64_t start_time, int fd);

// The exit status of that script when the process is no longer the program.
inline constexpr int kNotTheProgram = 125;

// Runs `command` as administrator: through pkexec, or else through "sudo -S"
// with a password asked for by zenity or kdialog, all with `environment`
// alone. A failure names the command as `shown`, or as its words when that
// is empty.
[[nodiscard]] Status run_as_administrator(const std::vector<std::string>& command, const Environment& environment,
                                          std::string_view shown = {});

}  // namespace corvanta::updater
