/*
 * Finds out whether bubblewrap can confine web content on this system. The cheap checks come first
 * (helper files, data folders, the Wayland socket) and a real bwrap run comes last. The first
 * failure ends the decision with its reason and leaves `confined` false; only an exit status of 0
 * sets it. The data folders are made on the way, so they remain even when a later check fails.
 */
#include "confinement.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

#include <unistd.h>

#include <format>

namespace corvanta::shell::confinement {

namespace {

bool is_executable(const std::filesystem::path& path) {
    std::error_code ec;
    // The file test is needed as well: on a folder, X_OK means that it may be searched, so access
    // alone would accept one.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The first line bwrap wrote, which names what it could not do.
std::string first_line(std::string_view text) {
    // Trimmed before the cut, or a leading blank line would give an empty reason.
    text = trim_ascii(text);
    return lossy_utf8(text.substr(0, text.find('\n')));
}

// Makes `folder` and its parents; the folder itself, when new, with mode 0700.
std::error_code make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // The result is true only when a folder was made, so one that already exists keeps the mode
    // its user gave it.
    if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) return ec;
    if (!std::filesystem::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace

std::optional<WebDataFolders> web_data_folders(const PathService& paths, std::string_view identifier) {
    auto data = paths.data_home();
    auto cache = paths.cache_home();
    // Both are needed: one folder without the other counts as none.
    if (!data || !cache) return std::nullopt;
    return WebDataFolders{.data = *data / identifier, .cache = *cache / identifier};
}

Decision decide(const Sources& sources) {
    for (const auto& [helper, package] : {std::pair{&sources.engine_bubblewrap, "bubblewrap"},
                                          std::pair{&sources.engine_dbus_proxy, "xdg-dbus-proxy"}}) {
        if (!is_executable(*helper))
            return {.reason = std::format("{} is missing (the {} package)", helper->string(), package)};
    }
    for (const auto& folder : sources.engine_folders) {
        if (const std::error_code ec = make_private_folder(folder))
            return {.reason = std::format("the web data folder {} cannot be made ({})", lossy_utf8(folder.string()),
                                          ec.message())};
    }
    // An empty path means there is no Wayland display to look for, and the check is skipped.
    if (!sources.engine_wayland_socket.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(sources.engine_wayland_socket, ec))
            return {.reason = std::format("the engine would not find the Wayland display at {}",
                                          lossy_utf8(sources.engine_wayland_socket.string()))};
    }
    const auto bwrap = process::find_program("bwrap", sources.search_path);
    if (!bwrap) return {.reason = "there is no bwrap on the search path"};
    // The namespaces the engine gives a web process; a user namespace comes
    // with them wherever bwrap is not installed setuid.
    const process::Command probe{
        .program = *bwrap,
        .args = {"--unshare-ipc", "--unshare-net", "--unshare-pid", "--unshare-uts", "--die-with-parent", "--ro-bind",
                 "/", "/", "true"},
        .input = process::Null{},
        .output = process::Null{},
        .errors = process::Capture{},
    };
    auto outcome = process::run(probe);
    if (!outcome) return {.reason = std::format("{} could not be started: {}", bwrap->string(), outcome.error())};
    if (outcome->exit_status == 0) return {.confined = true};
    const std::string said = first_line(outcome->errors);
    // If bwrap fails without a word, the text for its wait status stands in, so the reason is
    // never left blank.
    return {.reason = std::format("bubblewrap cannot create its namespaces here ({})",
                                  said.empty() ? process::exit_status_text(outcome->wait_status) : said)};
}

}  // namespace corvanta::shell::confinement
