#include "facilities/deep_link.hpp"

#include "base/env.hpp"
#include "test/support.hpp"

#include <gtest/gtest.h>

namespace corvanta::deep_link {
namespace {

using corvanta::testing::read_file;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

constexpr std::string_view kNewEntry =
    "[Desktop Entry]\nType=Application\nName=Corvanta Desktop\nExec=\"/opt/corvanta/corvanta-desktop\" %u\n"
    "Terminal=false\nMimeType=x-scheme-handler/corvanta\nNoDisplay=true\n";

// Registers into a private home: the data home is passed in, and the desktop
// tools, which read the environment, are pointed at the same place.
class DeepLink : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", dir_.path().native());
        env_.set("XDG_DATA_HOME", (dir_ / "data").native());
        env_.set("XDG_CONFIG_HOME", (dir_ / "config").native());
        env_.set("XDG_DATA_DIRS", (dir_ / "sysdata").native());
        env_.set("XDG_CONFIG_DIRS", (dir_ / "sysconfig").native());
        // Without a desktop session, xdg-mime keeps to the plain mimeapps.list.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"})
            env_.set(name, std::nullopt);
    }

    RegisterSettings settings() const {
        return {dir_ / "data", "/opt/corvanta/corvanta-desktop",
                std::nullopt,  "Corvanta Desktop",
                {"corvanta"},  env::get("PATH").value_or(std::string(shell::kDefaultSearchPath))};
    }
    std::filesystem::path entry() const { return dir_ / "data/applications/corvanta-desktop-handler.desktop"; }

    corvanta::testing::ScopedEnv env_;
    TempDir dir_;
};

TEST_F(DeepLink, CreatesTheEntryAndMakesItTheDefaultHandler) {
    const auto registered = register_schemes(settings());
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(read_file(entry()), kNewEntry);

    // update-desktop-database indexed the folder ...
    EXPECT_NE(read_file(dir_ / "data/applications/mimeinfo.cache")
                  .find("x-scheme-handler/corvanta=corvanta-desktop-handler.desktop;"),
              std::string::npos);
    // ... and xdg-mime made the entry the default for the scheme.
    const auto query = corvanta::testing::run({"xdg-mime", "query", "default", "x-scheme-handler/corvanta"});
    EXPECT_EQ(query.output, "corvanta-desktop-handler.desktop\n") << query.errors;
}

TEST_F(DeepLink, RegisteringAgainChangesNothing) {
    ASSERT_TRUE(register_schemes(settings()));
    ASSERT_TRUE(register_schemes(settings()));
    EXPECT_EQ(read_file(entry()), kNewEntry);
}

TEST_F(DeepLink, LaunchesTheAppImageWhenRunningFromOne) {
    RegisterSettings s = settings();
    s.appimage = "/home/u/Apps/Corvanta Desktop.AppImage";
    ASSERT_TRUE(register_schemes(s));
    // The entry is still named after the executable inside the image.
    EXPECT_NE(read_file(entry()).find("\nExec=\"/home/u/Apps/Corvanta Desktop.AppImage\" %u\n"), std::string::npos);
}

TEST_F(DeepLink, EditsAnExistingEntryInPlace) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        // Other keys, comments, groups and order survive; the type goes first.
        {"# Written by hand\n[Desktop Entry]\nType=Application\nName=My Corvanta\nExec=/old/path %u\n"
         "MimeType=text/plain;\nX-Custom = kept\n\n[Desktop Action extra]\nExec=/old/path --extra\n",
         "# Written by hand\n[Desktop Entry]\nType=Application\nName=My Corvanta\n"
         "Exec=\"/opt/corvanta/corvanta-desktop\" %u\nMimeType=x-scheme-handler/corvanta;text/plain;\n"
         "X-Custom = kept\n\n[Desktop Action extra]\nExec=/old/path --extra\n"},
        // A type listed anywhere in the value is not added again.
        {"[Desktop Entry]\nMimeType=text/plain;x-scheme-handler/corvanta;\nExec=old\n",
         "[Desktop Entry]\nMimeType=text/plain;x-scheme-handler/corvanta;\n"
         "Exec=\"/opt/corvanta/corvanta-desktop\" %u\n"},
        // A longer type that merely starts with ours is a different type.
        {"[Desktop Entry]\nMimeType=x-scheme-handler/corvanta-beta\nExec=old\n",
         "[Desktop Entry]\nMimeType=x-scheme-handler/corvanta;x-scheme-handler/corvanta-beta\n"
         "Exec=\"/opt/corvanta/corvanta-desktop\" %u\n"},
        // Missing keys are added to the entry's own group, not to a later one.
        {"[Desktop Entry]\r\nName=Corvanta\r\n\r\n[Other]\r\nExec=keep\r\n",
         "[Desktop Entry]\r\nName=Corvanta\r\nMimeType=x-scheme-handler/corvanta;\r\n"
         "Exec=\"/opt/corvanta/corvanta-desktop\" %u\r\n\r\n[Other]\r\nExec=keep\r\n"},
        // Something that is not a desktop entry is replaced.
        {"\x7f"
         "ELF\x01\x01 binary junk",
         std::string(kNewEntry)},
        {"Exec=before any group\n[Desktop Entry]\n", std::string(kNewEntry)},
    };
    for (const auto& c : cases) {
        write_file(entry(), c.before);
        const auto registered = register_schemes(settings());
        ASSERT_TRUE(registered) << registered.error();
        EXPECT_EQ(read_file(entry()), c.after) << c.before;
    }
}

TEST_F(DeepLink, ReportsWhatStoppedIt) {
    RegisterSettings no_home = settings();
    no_home.data_home.reset();
    EXPECT_EQ(register_schemes(no_home).error(), "Could not determine the user's data directory");

    // Root may write anywhere, so a file where the data home should be is
    // what makes it unwritable here.
    write_file(dir_ / "data", "not a folder");
    EXPECT_EQ(register_schemes(settings()).error(), "Not a directory (os error 20)");

    std::filesystem::remove(dir_ / "data");
    RegisterSettings no_tools_on_path = settings();
    no_tools_on_path.search_path = (dir_ / "empty-bin").native();
    const auto no_tools = register_schemes(no_tools_on_path);
    ASSERT_FALSE(no_tools);
    EXPECT_TRUE(no_tools.error().starts_with("Could not run update-desktop-database: ")) << no_tools.error();
}

}  // namespace
}  // namespace corvanta::deep_link
