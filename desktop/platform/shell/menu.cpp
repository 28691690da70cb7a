// The menus as the program describes them, checked as they are built; the
// toolkit's menu bar is made from them in menu_bar.cpp.

#include "shell/menu.hpp"

#include <atomic>
#include <format>
#include <set>

namespace corvanta::shell {

// Builds the plain data that describes the program's menus and returns bad input as a failed
// Result. Items are made first and grouped into submenus, and MenuBar::create then compares
// identifiers across the whole bar. An `&` in a label marks the mnemonic letter, which
// toolkit_mnemonic later rewrites for GTK, so "Cu&t" becomes "Cu_t".
std::string_view default_label(StandardItem item) {
    switch (item) {
        case StandardItem::Undo: return "Undo";
        case StandardItem::Redo: return "Redo";
        case StandardItem::Cut: return "Cu&t";
        case StandardItem::Copy: return "&Copy";
        case StandardItem::Paste: return "&Paste";
        case StandardItem::SelectAll: return "Select &All";
        case StandardItem::Minimize: return "&Minimize";
        case StandardItem::Maximize: return "Ma&ximize";
        case StandardItem::CloseWindow: return "C&lose Window";
        case StandardItem::About: return "&About";
    }
    return "";
}

Result<MenuItem> MenuItem::plain(std::string id, std::string label, bool enabled) {
    if (id.empty()) return fail(std::format("the menu item \"{}\" has no identifier", label));
    if (label.empty()) return fail(std::format("the menu item `{}` has no label", id));
    return MenuItem{.kind = Kind::Plain, .id = std::move(id), .label = std::move(label), .enabled = enabled};
}

// Sets no identifier: MenuBar::create skips this kind, so the same standard item may appear in
// several submenus.
MenuItem MenuItem::standard_item(StandardItem item) {
    return MenuItem{.kind = Kind::Standard, .label = std::string(default_label(item)), .standard = item};
}

// The metadata travels inside the item, and show_about reads it from there when the item is
// picked.
MenuItem MenuItem::about_item(AboutMetadata metadata) {
    MenuItem item = standard_item(StandardItem::About);
    item.about = std::move(metadata);
    return item;
}

MenuItem MenuItem::separator() { return MenuItem{.kind = Kind::Separator}; }

Result<Submenu> Submenu::create(std::string label, std::vector<MenuItem> items, std::optional<std::string> id) {
    if (label.empty()) return fail("a submenu has no label");
    // Shared by all calls and atomic, so concurrent callers get different numbers; the first
    // generated identifier is `__corvanta_menu_1__`.
    static std::atomic<unsigned> generated{0};
    std::string chosen = id ? std::move(*id) : std::format("__corvanta_menu_{}__", ++generated);
    // Only an identifier passed in can be empty here; leaving it out asks for a generated one.
    if (chosen.empty()) return fail(std::format("the submenu \"{}\" has an empty identifier", label));
    return Submenu{.id = std::move(chosen), .label = std::move(label), .items = std::move(items)};
}

Result<MenuBar> MenuBar::create(std::vector<Submenu> menus) {
    std::set<std::string, std::less<>> seen;
    const auto claim = [&seen](const std::string& id) -> Status {
        if (!seen.insert(id).second) return fail(std::format("the menu identifier `{}` is used twice", id));
        return {};
    };
    // Submenus and plain items share one set of identifiers, so a submenu `file` holding a plain
    // item `file` is refused.
    for (const Submenu& menu : menus) {
        CORVANTA_TRY(claim(menu.id));
        for (const MenuItem& item : menu.items) {
            if (item.kind != MenuItem::Kind::Plain) continue;
            CORVANTA_TRY(claim(item.id));
        }
    }
    return MenuBar{.menus = std::move(menus)};
}

}  // namespace corvanta::shell
