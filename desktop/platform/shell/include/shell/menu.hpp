#pragma once
// Native menus as the program's own code describes them: a menu bar of
// submenus holding plain items, separators and the standard items the shell
// carries out itself. The shell turns the description into toolkit menus for
// every window it creates; only plain items reach the program, as menu events.

#include "base/app_handle.hpp"
#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::shell {

// Identifiers the shell reserves for the submenus that hold the window
// commands and the help items.
inline constexpr std::string_view kWindowMenuId = "__corvanta_window_menu__";
inline constexpr std::string_view kHelpMenuId = "__corvanta_help_menu__";

// What the About box shows. Empty fields are left out of it.
struct AboutMetadata {
    std::string name;
    std::string version;
    std::vector<std::string> authors;
    std::string copyright;
};

// Items the shell carries out on its own: editing commands on the focused web
// content, window commands on the window that shows the menu, the About box.
enum class StandardItem { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow, About };

// The label a standard item gets when none is given; "&" marks the mnemonic.
[[nodiscard]] std::string_view default_label(StandardItem item);

struct MenuItem {
    enum class Kind { Plain, Standard, Separator };
    Kind kind = Kind::Separator;
    // Plain items: what their menu events carry.
    std::string id;
    // "&" marks the mnemonic letter, "&&" is a literal ampersand.
    std::string label;
    bool enabled = true;
    StandardItem standard = StandardItem::About;
    AboutMetadata about;  // for StandardItem::About

    // A plain item needs an identifier and a label.
    [[nodiscard]] static Result<MenuItem> plain(std::string id, std::string label, bool enabled = true);
    [[nodiscard]] static MenuItem standard_item(StandardItem item);
    [[nodiscard]] static MenuItem about_item(AboutMetadata metadata);
    [[nodiscard]] static MenuItem separator();
};

struct Submenu {
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<MenuItem> items;

    // Without an identifier the shell generates one. A submenu needs a label.
    [[nodiscard]] static Result<Submenu> create(std::string label, std::vector<MenuItem> items,
                                                std::optional<std::string> id = std::nullopt);
};

struct MenuBar {
    std::vector<Submenu> menus;

    // Refuses a bar in which two submenus or plain items share an identifier:
    // a menu event could not say which one was meant.
    [[nodiscard]] static Result<MenuBar> create(std::vector<Submenu> menus);
};

// The activation of a plain item.
struct MenuEvent {
    std::string id;
};

// Called once while the application is built; an error fails the build.
using MenuBuilder = std::function<Result<MenuBar>(const AppHandle&)>;
// Called on the UI thread for every activated plain item.
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;

// The toolkit's spelling of a label: "&x" marks the mnemonic as "_x", "&&"
// is a literal "&", and a literal "_" is doubled.
[[nodiscard]] std::string toolkit_mnemonic(std::string_view label);

}  // namespace corvanta::shell
