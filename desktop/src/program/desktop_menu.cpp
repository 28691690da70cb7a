/*
 * Turns the configuration into the application's menu bar and relays the update-check click to the
 * page. desktop_menu parses the configured version for the about item, then creates the submenus,
 * and CORVANTA_TRY passes the first error to the caller. build_desktop_menu is the entry that
 * supplies the config from the application context. handle_desktop_menu_event runs on later clicks
 * and recognizes its item by the id that desktop_menu gave it.
 */
#include "program/desktop_menu.hpp"

#include "base/text.hpp"
#include "corvanta.conf.hpp"
#include "shell/shell.hpp"

#include <format>

namespace corvanta {

Json to_json(const DesktopMenuPayload& payload) { return Json{{"action", payload.action}}; }

// Clears the build part on a copy, since the original's is still needed as the fallback. The
// trimmed build stamp is tried first, then version.build, and if is_build_stamp accepts neither,
// the core stands alone without parentheses.
std::string version_label(const updater::Version& version, std::string_view build_stamp) {
    updater::Version core_version = version;
    core_version.build.clear();
    const std::string core = updater::to_string(core_version);
    const std::string_view stamp = trim_ascii(build_stamp);
    if (config::is_build_stamp(stamp)) return std::format("{}({})", core, stamp);
    if (config::is_build_stamp(version.build)) return std::format("{}({})", core, version.build);
    return core;
}

Result<shell::MenuBar> desktop_menu(const config::Config& config) {
    using shell::MenuItem;
    using shell::StandardItem;
    using shell::Submenu;

    // A version that does not parse fails the whole menu here, before any item is created.
    const updater::Version version = CORVANTA_TRY(updater::parse_version(config.version));
    shell::AboutMetadata about{
        .name = std::string(config.product_name),
        .version = version_label(version, config.build_stamp),
        .copyright = std::string(config.copyright),
    };
    if (!config.publisher.empty()) about.authors.emplace_back(config.publisher);

    auto check_for_updates = CORVANTA_TRY(MenuItem::plain(std::string(kCheckForUpdatesAction), "Check for Updates..."));
    auto window_menu = CORVANTA_TRY(Submenu::create(
        "Window",
        {MenuItem::standard_item(StandardItem::Minimize), MenuItem::standard_item(StandardItem::Maximize),
         MenuItem::standard_item(StandardItem::CloseWindow)},
        std::string(shell::kWindowMenuId)));
    auto help_menu = CORVANTA_TRY(Submenu::create(
        "Help", {std::move(check_for_updates), MenuItem::separator(), MenuItem::about_item(std::move(about))},
        std::string(shell::kHelpMenuId)));
    // No id is passed for this submenu, unlike the Window and Help ones.
    auto edit_menu = CORVANTA_TRY(Submenu::create(
        "Edit",
        {MenuItem::standard_item(StandardItem::Undo), MenuItem::standard_item(StandardItem::Redo),
         MenuItem::separator(), MenuItem::standard_item(StandardItem::Cut), MenuItem::standard_item(StandardItem::Copy),
         MenuItem::standard_item(StandardItem::Paste), MenuItem::standard_item(StandardItem::SelectAll)}));
    // The order in this list, not the order of creation above, is the one handed to the menu bar.
    return shell::MenuBar::create({std::move(edit_menu), std::move(window_menu), std::move(help_menu)});
}

Result<shell::MenuBar> build_desktop_menu(const AppHandle& app) {
    return desktop_menu(*shell::application_context(app).config);
}

void handle_desktop_menu_event(const AppHandle& app, const shell::MenuEvent& event) {
    // Events with any other id are dropped here, so a new custom item needs its own branch before
    // this return.
    if (event.id != kCheckForUpdatesAction) return;
    // The page decides what a check means right now; a lost event only means no check.
    (void)shell::emit(app, kDesktopMenuActionEvent, to_json(DesktopMenuPayload{.action = event.id}));
}

}  // namespace corvanta
