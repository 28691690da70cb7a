#pragma once
// Links of our own schemes. Registering the schemes with the desktop: a
// hidden desktop entry that claims "x-scheme-handler/{scheme}", made the
// user's default handler for it. Taking links in: from the command line of
// the first start or of a later one, kept as the current links.

#include "base/paths.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta::deep_link {

struct RegisterSettings {
    std::optional<std::filesystem::path> data_home;  // the XDG data home
    std::filesystem::path executable;                // its file name names the entry
    std::optional<std::filesystem::path> appimage;   // launched instead, when set
    std::string product_name;
    std::vector<std::string> schemes;
    std::string search_path;  // where the desktop's tools are looked up
};

// Settings for the running program, from the path service: its data home,
// our own executable, the AppImage file we run from, if any.
Result<RegisterSettings> settings_for(const shell::PathService& paths, std::string product_name,
                                      std::vector<std::string> schemes);

// For each scheme: writes or updates "{executable file name}-handler.desktop"
// in <data home>/applications, then runs "update-desktop-database" on that
// folder and "xdg-mime default" for the scheme's type. Stops at the first
// failure and returns its error text.
Status register_schemes(const RegisterSettings& settings);

// Far above any link of ours (a return link is a few hundred bytes), and low
// enough that whoever can call us on the bus cannot make us keep, and push
// into the page, a link of any size.
inline constexpr size_t kMaxLinkBytes = 64 * 1024;

// The link a command line carries: only when it holds exactly one argument
// after the program path, and that argument is at most kMaxLinkBytes long and
// parses as an absolute URL whose scheme is one of `schemes`. The link is
// kept as it was written.
std::optional<std::string> link_from_arguments(std::span<const std::string> args, std::span<const std::string> schemes);

// The links the application was most recently opened with. Written from the
// bus thread when a later copy hands a link over, read from the UI thread
// when the page asks, hence a lock of its own.
class CurrentLinks {
public:
    // Nothing until the first link has arrived.
    std::optional<std::vector<std::string>> get() const;
    void replace(std::vector<std::string> links);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> links_;
};

}  // namespace corvanta::deep_link
