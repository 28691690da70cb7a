// The command surface as the program assembles it, held against the grant
// table: a granted command that nothing serves must be a decision written
// here, not an accident.

#include "corvanta.conf.hpp"
#include "facilities/acl.hpp"
#include "program/program.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvanta {
namespace {

// Granted by the default permission sets the capability takes whole, but
// never called by our page: answering them would be surface without a user.
// The page is told "Command … not found".
// One line per facility reads better than one line per name.
// clang-format off
const std::set<std::string, std::less<>> kGrantedButNotServed = {
    // app: only the version, name, identifier and package kind are asked for.
    "plugin:app|platform_version", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // image, menu, path, tray, webview: the page builds no native menus, trays or images.
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // opener: the page opens addresses, never files in a folder.
    "plugin:opener|reveal_item_in_dir",
    // window: the title bar needs state, focus, showing and moving, not geometry or monitors.
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_minimizable", "plugin:window|is_resizable", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
};
// clang-format on

TEST(CommandSurface, ServesEveryGrantedCommandButTheListedOnes) {
    ProgramState state;
    const std::vector<std::string> served_list = assemble(state, {.config = &config::kConfig}).served_commands();
    const std::set<std::string, std::less<>> served(served_list.begin(), served_list.end());
    for (const std::string_view granted : acl::granted_commands()) {
        EXPECT_NE(served.contains(granted), kGrantedButNotServed.contains(granted))
            << granted << (served.contains(granted) ? " is served but listed as not served" : " is not served");
    }
    // Serving an ungranted command would be dead code: the check refuses it
    // first. The channel fetch is the shell's plumbing and needs no grant.
    const auto granted = acl::granted_commands();
    for (const std::string& name : served) {
        if (name == acl::kChannelFetchCommand) continue;
        EXPECT_TRUE(std::ranges::binary_search(granted, std::string_view(name)))
            << name << " is served but not granted";
    }
}

}  // namespace
}  // namespace corvanta
