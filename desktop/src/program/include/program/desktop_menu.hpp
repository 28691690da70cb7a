#pragma once
// The application menu: Edit, Window and Help. Everything in it is a standard
// item the shell carries out itself, except "Check for Updates...", which
// only tells the boot page that the user asked for an update check.

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/menu.hpp"
#include "updater/version.hpp"

#include <string>
#include <string_view>

namespace corvanta::config {
struct Config;
}

namespace corvanta {

inline constexpr std::string_view kDesktopMenuActionEvent = "corvanta://desktop-menu-action";
inline constexpr std::string_view kCheckForUpdatesAction = "check_for_updates";

// What the menu action event carries: the identifier of the item picked.
struct DesktopMenuPayload {
    std::string action;
};
Json to_json(const DesktopMenuPayload& payload);

// The release version with the build stamp the About box shows, such as
// "0.72.0(202609230626)": the version without its build metadata, then the
// stamp in parentheses when `build_stamp` (trimmed) is twelve digits, else the
// version's own build metadata when that is twelve digits, else nothing.
std::string version_label(const updater::Version& version, std::string_view build_stamp);

// The menu for a configuration: its About box names the product, the version
// label, the publisher as the one author and the copyright, when set.
Result<shell::MenuBar> desktop_menu(const config::Config& config);

// The menu builder and the menu event handler the application registers.
Result<shell::MenuBar> build_desktop_menu(const AppHandle& app);
void handle_desktop_menu_event(const AppHandle& app, const shell::MenuEvent& event);

}  // namespace corvanta
