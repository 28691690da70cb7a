/*
 * Builds the application's menu bar from the configuration and passes one kind of menu click on to
 * the page. build_desktop_menu fetches the config from the application context and hands it to
 * desktop_menu, which assembles the submenus and gives back the first creation error it meets. A
 * click arrives later in handle_desktop_menu_event, which emits the action as JSON. The menu item
 * and the handler are tied together only by the id kCheckForUpdatesAction.
 */
#include "desktop_menu.hpp"

#include "corvanta.conf.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <format>

namespace corvanta {

namespace {

// Only the shape is checked, twelve ASCII digits: "123456789012" passes, while eleven digits or
// one inner space fail.
bool is_stamp(std::string_view text) {
    return text.size() == 12 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kSpace);
    // Empty or all-blank text must leave here, because substr throws when its start is npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Json to_json(const DesktopMenuPayload& payload) { return Json{{"action", payload.action}}; }

// The build stamp wins over the version's own metadata, and metadata that is no stamp is dropped.
// With a blank stamp, "1.2.3+123456789012" gives "1.2.3(123456789012)" and "1.2.3+abc" gives
// "1.2.3". Without a '+', plus is npos and the core is the whole version.
std::string version_label(std::string_view version, std::string_view build_stamp) {
    const size_t plus = version.find('+');
    const std::string_view core = version.substr(0, plus);
    const std::string_view stamp = trimmed(build_stamp);
    if (is_stamp(stamp)) return std::format("{}({})", core, stamp);
    if (plus != std::string_view::npos) {
        const std::string_view metadata = version.substr(plus + 1);
        if (is_stamp(metadata)) return std::format("{}({})", core, metadata);
    }
    return std::string(core);
}

Result<shell::MenuBar> desktop_menu(const config::Config& config) {
    using shell::MenuItem;
    using shell::StandardItem;
    using shell::Submenu;

    shell::AboutMetadata about{
        .name = std::string(config.product_name),
        .version = version_label(config.version, config.build_stamp),
        .copyright = std::string(config.copyright),
    };
    if (!config.publisher.empty()) about.authors.emplace_back(config.publisher);

    auto check_for_updates = MenuItem::plain(std::string(kCheckForUpdatesAction), "Check for Updates...");
    if (!check_for_updates) return fail(check_for_updates.error());

    auto window_menu = Submenu::create(
        "Window",
        {MenuItem::standard_item(StandardItem::Minimize), MenuItem::standard_item(StandardItem::Maximize),
         MenuItem::standard_item(StandardItem::CloseWindow)},
        std::string(shell::kWindowMenuId));
    if (!window_menu) return fail(window_menu.error());

    // The update item and the about data are moved in, so neither may be used after this call.
    auto help_menu = Submenu::create(
        "Help", {std::move(*check_for_updates), MenuItem::separator(), MenuItem::about_item(std::move(about))},
        std::string(shell::kHelpMenuId));
    if (!help_menu) return fail(help_menu.error());

    auto edit_menu = Submenu::create(
        "Edit",
        {MenuItem::standard_item(StandardItem::Undo), MenuItem::standard_item(StandardItem::Redo),
         MenuItem::separator(), MenuItem::standard_item(StandardItem::Cut), MenuItem::standard_item(StandardItem::Copy),
         MenuItem::standard_item(StandardItem::Paste), MenuItem::standard_item(StandardItem::SelectAll)});
    if (!edit_menu) return fail(edit_menu.error());

    // This list sets the order of the submenus, which differs from the order they were created in.
    return shell::MenuBar::create({std::move(*edit_menu), std::move(*window_menu), std::move(*help_menu)});
}

Result<shell::MenuBar> build_desktop_menu(const shell::AppHandle& app) {
    return desktop_menu(*shell::application_context(app).config);
}

void handle_desktop_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
    if (event.id != kCheckForUpdatesAction) return;
    // The page decides what a check means right now; a lost event only means no check.
    (void)shell::emit(app, kDesktopMenuActionEvent, to_json(DesktopMenuPayload{.action = event.id}));
}

}  // namespace corvanta
