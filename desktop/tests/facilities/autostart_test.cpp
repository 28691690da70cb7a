/*
 * Exercises the login entry that enable() writes, is_enabled() looks for and disable() removes,
 * with real files under a temporary home folder. The fixture's settings() points the code at that
 * folder and entry() names the file expected there; each test gets its own folder. The last test
 * covers settings_for(), which decides the executable that goes into such settings.
 */
#include "facilities/autostart.hpp"

#include "test/support.hpp"

#include <gtest/gtest.h>

namespace corvanta::autostart {
namespace {

using corvanta::testing::TempDir;

class Autostart : public ::testing::Test {
protected:
    Settings settings() const { return {dir_.path(), "Corvanta Desktop", "/opt/corvanta/corvanta-desktop", {}}; }
    // The file name is the application name with its space kept, so a new name in settings() needs
    // a new path here too.
    std::filesystem::path entry() const { return dir_ / ".config/autostart/Corvanta Desktop.desktop"; }

    TempDir dir_;
};

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    EXPECT_EQ(is_enabled(settings()), false);

    ASSERT_TRUE(enable(settings()));
    // Compared byte for byte: with no arguments the Exec line still ends in a space, and the last
    // line has no newline.
    EXPECT_EQ(corvanta::testing::read_file(entry()),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvanta Desktop\n"
              "Comment=Corvanta Desktopstartup script\nExec=/opt/corvanta/corvanta-desktop \n"
              "StartupNotify=false\nTerminal=false");
    EXPECT_EQ(is_enabled(settings()), true);
    // Enabling twice is harmless.
    ASSERT_TRUE(enable(settings()));

    ASSERT_TRUE(disable(settings()));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(is_enabled(settings()), false);
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(disable(settings()));
}

TEST_F(Autostart, ExecLineKeepsEveryArgumentWhole) {
    struct Case {
        std::string executable;
        std::vector<std::string> args;
        std::string exec;
    };
    // Escaping happens in two layers. The argument say "hi" is first quoted as "say \"hi\"", then
    // each backslash is doubled for the file, giving "say \\"hi\\"". A percent sign is doubled but
    // needs no quotes.
    const std::vector<Case> cases = {
        {"/usr/bin/corvanta-desktop", {"--minimized"}, "Exec=/usr/bin/corvanta-desktop --minimized\n"},
        {"/usr/bin/corvanta-desktop", {"a", "b"}, "Exec=/usr/bin/corvanta-desktop a b\n"},
        {"/home/u/My Apps/Corvanta.AppImage", {}, "Exec=\"/home/u/My Apps/Corvanta.AppImage\" \n"},
        {"/opt/100%/run", {"say \"hi\""}, "Exec=/opt/100%%/run \"say \\\\\"hi\\\\\"\"\n"},
    };
    for (const auto& c : cases) {
        Settings s = settings();
        s.executable = c.executable;
        s.args = c.args;
        // The newline in front ties the match to the start of a line, and the one ending c.exec
        // makes it cover the whole line.
        EXPECT_NE(entry_text(s).find("\n" + c.exec), std::string::npos) << entry_text(s);
    }
}

TEST_F(Autostart, ReportsWhyItCannotWrite) {
    // Root may write anywhere, so a file where the folder should be is what
    // makes the write fail here.
    corvanta::testing::write_file(dir_ / ".config", "not a folder");
    const auto enabled = enable(settings());
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "Not a directory (os error 20)");

    Settings homeless = settings();
    // With no home folder there is no place to look, so even disable() fails, unlike for an entry
    // that is merely absent.
    homeless.home_dir.reset();
    EXPECT_FALSE(enable(homeless));
    EXPECT_FALSE(is_enabled(homeless));
    EXPECT_FALSE(disable(homeless));
}

TEST_F(Autostart, StartsTheAppImageWhenRunningFromOne) {
    shell::Locations locations{.home_dir = dir_.path(),
                               .executable = "/opt/corvanta/corvanta-desktop",
                               .appimage = "/home/u/Corvanta.AppImage"};
    auto from_image = settings_for(shell::PathService(locations), "Corvanta Desktop");
    ASSERT_TRUE(from_image);
    EXPECT_EQ(from_image->executable, "/home/u/Corvanta.AppImage");
    EXPECT_EQ(from_image->home_dir, dir_.path());

    // The same locations lose one field at a time: first the image, which falls back to the plain
    // executable, then the executable too, which leaves nothing to start.
    locations.appimage.reset();
    auto plain = settings_for(shell::PathService(locations), "Corvanta Desktop");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->executable, "/opt/corvanta/corvanta-desktop");

    locations.executable.reset();
    EXPECT_FALSE(settings_for(shell::PathService(locations), "Corvanta Desktop"));
}

}  // namespace
}  // namespace corvanta::autostart
