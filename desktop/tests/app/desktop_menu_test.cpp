// The application menu as the program builds it: the version label of the
// About box, where its items sit and its About metadata for a configuration,
// and the menu description's own rules (mnemonics, identifiers).

#include "program/desktop_menu.hpp"
#include "corvanta.conf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta {
namespace {

TEST(VersionLabel, JoinsTheCoreWithTheStampOrTheMetadata) {
    struct Case {
        const char* version;
        const char* stamp;
        const char* label;
    };
    const Case cases[] = {
        // A valid stamp wins, whatever the metadata says.
        {"0.72.0+202609230626", "202609230626", "0.72.0(202609230626)"},
        {"0.72.0", "202609230626", "0.72.0(202609230626)"},
        {"0.72.0+202601010000", "202609230626", "0.72.0(202609230626)"},
        {"0.72.0+build.5", "202609230626", "0.72.0(202609230626)"},
        {"0.72.0+202601010000", " \t202609230626\n", "0.72.0(202609230626)"},
        // No valid stamp: twelve digits of metadata stand in, anything else is dropped.
        {"0.72.0+202601010000", "20260923062", "0.72.0(202601010000)"},
        {"0.72.0+202601010000", "2026092306261", "0.72.0(202601010000)"},
        {"0.72.0+202601010000", "20260923062a", "0.72.0(202601010000)"},
        {"0.72.0+202601010000", "", "0.72.0(202601010000)"},
        {"0.72.0", "20260923062", "0.72.0"},
        {"0.72.0+20260101000", "", "0.72.0"},
        {"0.72.0+2026010100001", "", "0.72.0"},
        {"0.72.0+2026.0101.0000", "", "0.72.0"},
        {"0.72.0+20260101000a", "", "0.72.0"},
        // A pre-release stays in the core.
        {"0.73.0-beta.1+202601010000", "", "0.73.0-beta.1(202601010000)"},
        {"0.73.0-rc.1", "202609230626", "0.73.0-rc.1(202609230626)"},
        {"0.73.0-rc.1+build", "", "0.73.0-rc.1"},
    };
    for (const Case& c : cases) {
        const auto version = updater::parse_version(c.version);
        ASSERT_TRUE(version) << c.version << ": " << version.error();
        EXPECT_EQ(version_label(*version, c.stamp), c.label)
            << "version " << c.version << ", stamp \"" << c.stamp << '"';
    }
}

// The layout itself, which menus hold which items in what order, is stated
// once, in the program: the end-to-end tests hold the menus on the screen
// against it (corvanta-desktop-menu-layout). What the shell and the page rely
// on is checked here.
TEST(DesktopMenu, PutsEachStandardItemInItsMenuAndSendsOnlyCheckForUpdates) {
    auto bar = desktop_menu(config::kConfig);
    ASSERT_TRUE(bar) << bar.error();
    using enum shell::StandardItem;
    std::vector<std::string> plain;
    for (const shell::Submenu& menu : bar->menus) {
        EXPECT_TRUE(menu.enabled) << menu.label;
        for (const shell::MenuItem& item : menu.items) {
            EXPECT_TRUE(item.enabled) << item.label;
            if (item.kind == shell::MenuItem::Kind::Plain) plain.push_back(item.id);
            if (item.kind != shell::MenuItem::Kind::Standard) continue;
            // No label of our own: the standard items read as the shell names them.
            EXPECT_EQ(item.label, shell::default_label(item.standard));
            // The window commands, and they alone, sit in the menu the shell
            // reserves for them; About sits in the help menu.
            const bool window_command =
                item.standard == Minimize || item.standard == Maximize || item.standard == CloseWindow;
            EXPECT_EQ(menu.id == shell::kWindowMenuId, window_command) << item.label << " in " << menu.label;
            if (item.standard == About) {
                EXPECT_EQ(menu.id, shell::kHelpMenuId);
            }
        }
    }
    // Only "Check for Updates..." reaches the program; everything else is the shell's own.
    ASSERT_EQ(plain, std::vector<std::string>{"check_for_updates"});
    EXPECT_EQ(to_text(to_json(DesktopMenuPayload{.action = plain[0]})), R"({"action":"check_for_updates"})");
}

const shell::MenuItem* about_item(const shell::MenuBar& bar) {
    for (const shell::Submenu& menu : bar.menus)
        for (const shell::MenuItem& item : menu.items)
            if (item.kind == shell::MenuItem::Kind::Standard && item.standard == shell::StandardItem::About)
                return &item;
    return nullptr;
}

TEST(DesktopMenu, AboutBoxNamesAuthorAndCopyrightOnlyWhenConfigured) {
    struct Case {
        std::string_view publisher;
        std::string_view copyright;
        std::vector<std::string> authors;
    };
    const Case cases[] = {
        {"Corvanta", "", {"Corvanta"}},
        {"", "Copyright 2026 Corvanta", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        config::Config config = config::kConfig;
        config.publisher = c.publisher;
        config.copyright = c.copyright;
        auto bar = desktop_menu(config);
        ASSERT_TRUE(bar) << bar.error();
        const shell::MenuItem* about = about_item(*bar);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->about.name, "Corvanta Desktop");
        EXPECT_EQ(about->about.version, "0.72.0(202609230626)");
        EXPECT_EQ(about->about.authors, c.authors) << "publisher \"" << c.publisher << '"';
        EXPECT_EQ(about->about.copyright, c.copyright);
    }
}

TEST(MenuDescription, TurnsAmpersandMnemonicsIntoTheToolkitsUnderscores) {
    const std::pair<const char*, const char*> cases[] = {
        {"Cu&t", "Cu_t"},
        {"&Copy", "_Copy"},
        {"Select &All", "Select _All"},
        {"Undo", "Undo"},
        {"Save && Quit", "Save & Quit"},
        {"snake_case", "snake__case"},
        {"Trailing&", "Trailing&"},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(shell::toolkit_mnemonic(label), expected) << label;
}

TEST(MenuDescription, RefusesItemsThatMenuEventsCouldNotTellApart) {
    EXPECT_FALSE(shell::MenuItem::plain("", "Nameless"));
    auto first = shell::MenuItem::plain("same", "One");
    auto second = shell::MenuItem::plain("same", "Two");
    ASSERT_TRUE(first && second);
    auto menu = shell::Submenu::create("Menu", {*first, *second});
    ASSERT_TRUE(menu);
    auto bar = shell::MenuBar::create({*menu});
    ASSERT_FALSE(bar);
    EXPECT_EQ(bar.error(), "the menu identifier `same` is used twice");
}

}  // namespace
}  // namespace corvanta
