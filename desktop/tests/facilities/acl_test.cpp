/*
 * Pins down which page may call which command by holding the grant table against a list written
 * out by hand. The table is compared as a whole and also probed through check_command, with
 * near-miss names, with other windows and origins, and with the one data channel command that is
 * allowed without being in the table.
 */
#include "facilities/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvanta::acl {
namespace {

// The window label and whether the page is our own; a granted command needs both to match.
const Caller kBootPage{"main", true};

// Written out by hand from the list of commands the boot page may use, so a
// change to the permission files that grants or drops anything shows up here.
// clang-format off
std::vector<std::string> expected_commands() {
    // These five are the program's own commands and carry no plugin prefix.
    std::vector<std::string> names = {"corvanta_copy_before_update", "corvanta_sidecar_status",
                                      "request_desktop_restart", "start_corvanta_sidecar", "stop_corvanta_sidecar"};
    // Joins the two parts into the full name, so "app" and "version" become "plugin:app|version".
    const auto add = [&](std::string facility, std::vector<std::string> commands) {
        for (const auto& command : commands) names.push_back("plugin:" + facility + "|" + command);
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "version", "platform_version"});
    add("autostart", {"disable", "enable", "is_enabled"});
    add("deep-link", {"get_current"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"});
    add("opener", {"open_url", "reveal_item_in_dir"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("resources", {"close"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"});
    add("updater", {"check", "download", "download_and_install", "install"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                   "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                   "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                   "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                   "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                   "scene_identifier", "set_focus", "show", "start_dragging", "theme", "title", "toggle_maximize",
                   "unminimize"});
    // The comparison goes element by element, so the table itself has to be in this order too and
    // free of duplicates.
    std::ranges::sort(names);
    return names;
}
// clang-format on

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

TEST(GrantTable, GrantsExactlyTheBootPageCommandsToTheMainWindow) {
    const auto expected = expected_commands();
    // Five plain names and 109 from plugins; the count catches an entry lost from or added to the
    // list above by accident.
    ASSERT_EQ(expected.size(), 114u);
    // Both iterators come from separate calls, which works only as long as each call refers to the
    // same stored table.
    const std::vector<std::string> granted(granted_commands().begin(), granted_commands().end());
    EXPECT_EQ(granted, expected);
    // Equal lists do not prove that the lookup finds every entry, so each name is also sent
    // through the check.
    for (const auto& command : expected) EXPECT_TRUE(check_command(command, kBootPage)) << command;
}

TEST(GrantTable, RefusesCommandsOutsideTheTableWithTheNameAsSent) {
    // Near misses: a title may be set on the tray but not on a window, and a change of case, a
    // trailing space, a missing command part or a wildcard must not match either.
    for (const std::string command : {"plugin:window|set_title", "plugin:window|set_size", "Corvanta_Sidecar_Status",
                                      "", "plugin:window|close ", "plugin:window", "plugin:autostart|*"}) {
        const auto checked = check_command(command, kBootPage);
        ASSERT_FALSE(checked) << command;
        // The name comes back untouched, capitals and trailing space included.
        EXPECT_EQ(checked.error(), refusal(command));
    }
}

TEST(GrantTable, GrantsNothingToOtherOriginsOrWindows) {
    // Labels must match in full and in case, so "Main" and "main2" are refused on our own page,
    // and "main" is refused on a foreign one.
    const std::vector<Caller> strangers = {{"main", false}, {"Main", true},     {"main2", true},
                                           {"", true},      {"settings", true}, {"other", false}};
    for (const auto& caller : strangers) {
        for (const std::string_view command : granted_commands()) {
            const auto checked = check_command(command, caller);
            ASSERT_FALSE(checked) << command << " from " << caller.window_label;
            EXPECT_EQ(checked.error(), refusal(command));
        }
    }
}

TEST(GrantTable, DataChannelNeedsNoGrantButOurOwnPage) {
    // The label does not matter here: "other" passes although it holds no grant for anything in
    // the table.
    for (const Caller& caller : {kBootPage, Caller{"other", true}})
        EXPECT_TRUE(check_command("plugin:__channel|fetch", caller));
    for (const Caller& caller : {Caller{"main", false}, Caller{"other", false}})
        EXPECT_EQ(check_command("plugin:__channel|fetch", caller).error(), refusal("plugin:__channel|fetch"));
    // The exemption covers this one name, not whatever begins with it.
    EXPECT_FALSE(check_command("plugin:__channel|fetch2", kBootPage));
}

}  // namespace
}  // namespace corvanta::acl
