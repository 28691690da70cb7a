// Prints the menu bar the program builds, so that the end-to-end tests hold
// the menus on the screen against the program's own description rather than
// a copy of it (e2e/lib/a11y.mjs). One line of JSON: [[menu, [item, ...]],
// ...], every label as the program gives it ("&" marks a mnemonic, "&&" is a
// literal ampersand), a separator as "-".

#include "corvanta.conf.hpp"
#include "program/desktop_menu.hpp"

#include <cstdio>

int main() {
    using namespace corvanta;
    const auto bar = desktop_menu(config::kConfig);
    if (!bar) {
        std::fprintf(stderr, "desktop-menu-layout: %s\n", bar.error().c_str());
        return 1;
    }
    Json layout = Json::array();
    for (const shell::Submenu& menu : bar->menus) {
        Json items = Json::array();
        for (const shell::MenuItem& item : menu.items)
            items.push_back(item.kind == shell::MenuItem::Kind::Separator ? "-" : item.label);
        layout.push_back(Json::array({menu.label, std::move(items)}));
    }
    std::puts(to_text(layout).c_str());
    return 0;
}
