/*
 * Checks which addresses the URL opener accepts and what becomes of them. The first tests call
 * check_scope() directly and give open_url() launchers that only record or fail, so nothing is
 * really opened. The OpenerLaunch tests run a helper program against a private desktop built from
 * files, where a script handles https and saves the address it receives. There open() starts the
 * helper and opened() waits for the saved address, because the helper's exit status alone does not
 * show that the handler ran.
 */
#include "facilities/opener.hpp"

#include "test/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvanta::opener {
namespace {

using corvanta::testing::read_file;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

TEST(OpenerScope, AllowsWebMailAndPhoneAddressesOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> with;
        std::optional<std::string> error;  // nullopt: allowed
    };
    // Web addresses need the two slashes, so "https:example.com" is refused, while mailto and tel
    // have none. Naming an application does not widen the scope: the ftp address is refused either
    // way, and only the message changes, gaining " with firefox".
    const std::vector<Case> cases = {
        {"https://example.com/docs?q=1#top", {}, {}},
        {"http://localhost:15419/dashboard", {}, {}},
        {"mailto:someone@example.com", {}, {}},
        {"tel:+15550100", {}, {}},
        {"https://example.com", "firefox", {}},
        {"file:///etc/passwd", {}, "Not allowed to open url file:///etc/passwd"},
        {"ftp://example.com/file", {}, "Not allowed to open url ftp://example.com/file"},
        {"ftp://example.com/file", "firefox", "Not allowed to open url ftp://example.com/file with firefox"},
        {"javascript:alert(1)", {}, "Not allowed to open url javascript:alert(1)"},
        {"https:example.com", {}, "Not allowed to open url https:example.com"},
        {"", {}, "Not allowed to open url "},
    };
    for (const auto& c : cases) {
        const auto checked = check_scope(c.url, c.with);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(checked) << c.url << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.url;
            EXPECT_EQ(checked.error(), *c.error);
        }
    }
}

TEST(OpenerScope, OnlyAddressesInScopeReachTheLauncher) {
    std::vector<std::string> launched;
    // Holds launched by reference and reports success, so a refusal below can only come from
    // open_url() itself.
    const Launcher record = [&](std::string_view url, std::optional<std::string_view> with) -> Status {
        launched.push_back(std::string(url) + (with ? " with " + std::string(*with) : ""));
        return {};
    };
    EXPECT_TRUE(open_url("https://example.com", std::nullopt, record));
    EXPECT_TRUE(open_url("mailto:a@example.com", "mail", record));
    EXPECT_FALSE(open_url("file:///etc/passwd", std::nullopt, record));
    // The file address is absent, which shows that the scope is checked before the launcher is
    // called, not after.
    EXPECT_EQ(launched, (std::vector<std::string>{"https://example.com", "mailto:a@example.com with mail"}));

    const Launcher broken = [](std::string_view, std::optional<std::string_view>) -> Status {
        return fail("no handler");
    };
    const auto failed = open_url("https://example.com", std::nullopt, broken);
    ASSERT_FALSE(failed);
    // The launcher's own error reaches the caller unchanged.
    EXPECT_EQ(failed.error(), "no handler");
}

// Opens addresses for real, through GIO, in a child process whose desktop
// has one handler: a script that records the address it was given.
class OpenerLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        const auto marker = dir_ / "opened.txt";
        // The script writes to a temporary name and then renames it. opened() polls for the final
        // name, so without the rename it could read a file that exists but is still empty.
        write_file(dir_ / "handler.sh",
                   "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.native() +
                       ".tmp'\n"
                       "mv '" +
                       marker.native() + ".tmp' '" + marker.native() + "'\n",
                   std::filesystem::perms::owner_all);
        // The %u in Exec is replaced by the address, which the script sees as its first argument.
        // Only https is declared, so the launch tests have to use https addresses.
        write_file(dir_ / "data/applications/corvanta-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + (dir_ / "handler.sh").native() +
                       " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
        write_file(dir_ / "config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=corvanta-test-handler.desktop\n");
        // These stay empty and take the place of the system folders, so handlers installed on the
        // machine are not found.
        std::filesystem::create_directories(dir_ / "sysdata");
        std::filesystem::create_directories(dir_ / "sysconfig");
    }

    // Runs the helper with args as the address and, optionally, the application name. Every XDG
    // folder points into dir_, and the bus address names a socket that is never created, so the
    // launch cannot be passed to a desktop service of the real session.
    process::Outcome open(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {CORVANTA_OPEN_URL_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        const char* path = std::getenv("PATH");
        return corvanta::testing::run(argv, std::vector<std::string>{
                                                "HOME=" + dir_.path().native(),
                                                "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                                "XDG_DATA_HOME=" + (dir_ / "data").native(),
                                                "XDG_CONFIG_HOME=" + (dir_ / "config").native(),
                                                "XDG_DATA_DIRS=" + (dir_ / "sysdata").native(),
                                                "XDG_CONFIG_DIRS=" + (dir_ / "sysconfig").native(),
                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").native(),
                                            });
    }

    // The handler runs detached from the helper, so its record may come a
    // little later; the wait is generous and ends as soon as it appears.
    std::optional<std::string> opened() {
        const auto marker = dir_ / "opened.txt";
        // At most 200 waits of 50 ms, about ten seconds. If the file never appears the result is
        // nullopt, which fails the caller's comparison instead of hanging.
        for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(marker)) return std::nullopt;
        return read_file(marker);
    }

    TempDir dir_;
};

TEST_F(OpenerLaunch, OpensWithTheDefaultHandler) {
    const auto result = open({"https://example.com/a?b=c"});
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(opened(), "https://example.com/a?b=c");
}

TEST_F(OpenerLaunch, OpensWithANamedInstalledApplication) {
    // The application is named by its desktop file without the ".desktop" ending.
    const auto result = open({"https://example.com/named", "corvanta-test-handler"});
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(opened(), "https://example.com/named");
}

TEST_F(OpenerLaunch, RefusesAnApplicationThatIsNotInstalled) {
    // A path to a program is not an application name: only installed desktop entries count, so
    // nothing is run, and the helper exits with 1.
    const auto result = open({"https://example.com", "/bin/rm"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors, "No installed application named /bin/rm\n");
}

}  // namespace
}  // namespace corvanta::opener
