// The application menu as the program builds it: the version label of the
// About box, the layout and its About metadata for a configuration, and the
// menu description's own rules (mnemonics, identifiers).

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

std::vector<std::string> item_labels(const shell::Submenu& menu) {
    std::vector<std::string> labels;
    for (const shell::MenuItem& item : menu.items)
        labels.push_back(item.kind == shell::MenuItem::Kind::Separator ? "-" : item.label);
    return labels;
}

TEST(DesktopMenu, HasEditWindowAndHelpWithTheirItemsInOrder) {
    auto bar = desktop_menu(config::kConfig);
    ASSERT_TRUE(bar) << bar.error();
    ASSERT_EQ(bar->menus.size(), 3u);
    const auto& [edit, window, help] = std::tie(bar->menus[0], bar->menus[1], bar->menus[2]);

    EXPECT_EQ(edit.label, "Edit");
    EXPECT_EQ(item_labels(edit),
              (std::vector<std::string>{"Undo", "Redo", "-", "Cu&t", "&Copy", "&Paste", "Select &All"}));
    EXPECT_NE(edit.id, shell::kWindowMenuId);
    EXPECT_NE(edit.id, shell::kHelpMenuId);

    EXPECT_EQ(window.label, "Window");
    EXPECT_EQ(window.id, shell::kWindowMenuId);
    EXPECT_EQ(item_labels(window), (std::vector<std::string>{"&Minimize", "Ma&ximize", "C&lose Window"}));

    EXPECT_EQ(help.label, "Help");
    EXPECT_EQ(help.id, shell::kHelpMenuId);
    EXPECT_EQ(item_labels(help), (std::vector<std::string>{"Check for Updates...", "-", "&About"}));

    // Only "Check for Updates..." reaches the program; everything else is the shell's own.
    for (const shell::Submenu& menu : bar->menus) {
        for (const shell::MenuItem& item : menu.items) {
            EXPECT_TRUE(item.enabled);
            if (item.kind != shell::MenuItem::Kind::Plain) continue;
            EXPECT_EQ(item.id, "check_for_updates");
        }
    }
    EXPECT_EQ(help.items[0].kind, shell::MenuItem::Kind::Plain);
    EXPECT_EQ(to_text(to_json(DesktopMenuPayload{.action = help.items[0].id})), R"({"action":"check_for_updates"})");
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
        const shell::MenuItem& about = bar->menus[2].items[2];
        ASSERT_EQ(about.standard, shell::StandardItem::About);
        EXPECT_EQ(about.about.name, "Corvanta Desktop");
        EXPECT_EQ(about.about.version, "0.72.0(202609230626)");
        EXPECT_EQ(about.about.authors, c.authors) << "publisher \"" << c.publisher << '"';
        EXPECT_EQ(about.about.copyright, c.copyright);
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
