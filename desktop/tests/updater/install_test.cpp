// Installing by package kind, with stand-ins for the privilege helpers and
// password dialogs put on the search path.

#include "updater/install.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace corvanta::testing;
using namespace corvanta::updater;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A folder of stand-in programs that log their arguments (and any standard
// input) to <name>.log in the same folder. They use shell built-ins only, so
// the search path can hold nothing but this folder.
class StandIns {
public:
    // `body` runs after the logging; "$@" are the program's arguments.
    void add(const std::string& name, const std::string& body) {
        write_file(dir_ / name,
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / (name + ".log")).string() + "'\n" + body + "\n",
                   fs::perms(0755));
    }
    std::string log(const std::string& name) const {
        return fs::exists(dir_ / (name + ".log")) ? read_file(dir_ / (name + ".log")) : "";
    }
    std::string path() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

constexpr const char* kExecArguments = "exec \"$@\"";
// sudo -S: takes the password line from standard input, then runs the rest.
constexpr const char* kSudo =
    "IFS= read -r password\nprintf 'password=[%s]\\n' \"$password\" >> \"$0.log\"\nshift\nexec \"$@\"";

TEST(Administrator, PkexecFirstThenAPasswordForSudo) {
    struct Case {
        const char* what;
        const char* pkexec;   // body, or null for none on the path
        const char* zenity;   // body, or null
        const char* kdialog;  // body, or null
        const char* command;  // the body of the package command
        const char* error;    // null for success
        const char* sudo_log;
    };
    const Case cases[] = {
        {"pkexec succeeds", kExecArguments, "exit 99", nullptr, "exit 0", nullptr, ""},
        {"pkexec refused, zenity answers", "exit 126", "printf '  s3cret \\n'", nullptr, "exit 0", nullptr,
         "-S install-command --flag\npassword=[s3cret]\n"},
        {"no pkexec, kdialog answers", nullptr, nullptr, "printf 'hunter2\\n'", "exit 0", nullptr,
         "-S install-command --flag\npassword=[hunter2]\n"},
        {"zenity cancelled", "exit 126", "exit 1", "printf 'unused\\n'", "exit 0",
         "Authentication failed or was cancelled", ""},
        {"empty password", "exit 126", "printf '   \\n'", nullptr, "exit 0", "Authentication failed or was cancelled",
         ""},
        {"no dialog", "exit 126", nullptr, nullptr, "exit 0", "Authentication failed or was cancelled", ""},
        {"the command fails under sudo", "exit 126", "printf 'pw\\n'", nullptr, "exit 3",
         "the update install command `install-command --flag` failed with exit status 3",
         "-S install-command --flag\npassword=[pw]\n"},
        {"pkexec could not ask, zenity answers", "exit 127", "printf 'pw\\n'", nullptr, "exit 0", nullptr,
         "-S install-command --flag\npassword=[pw]\n"},
        // Authorized, but the package tool itself failed: asking again for a
        // password would only run the same failing command.
        {"the command fails under pkexec", kExecArguments, "printf 'pw\\n'", nullptr, "exit 2",
         "the update install command `install-command --flag` failed with exit status 2", ""},
    };
    for (const auto& c : cases) {
        StandIns bin;
        if (c.pkexec) bin.add("pkexec", c.pkexec);
        if (c.zenity) bin.add("zenity", c.zenity);
        if (c.kdialog) bin.add("kdialog", c.kdialog);
        bin.add("sudo", kSudo);
        bin.add("install-command", c.command);

        const auto status = run_as_administrator({"install-command", "--flag"}, {.search_path = bin.path()});
        if (c.error) {
            ASSERT_FALSE(status) << c.what;
            EXPECT_EQ(status.error(), c.error) << c.what;
        } else {
            EXPECT_TRUE(status) << c.what << ": " << status.error();
        }
        EXPECT_EQ(bin.log("sudo"), c.sudo_log) << c.what;
        // The dialogs are asked in the documented form, and only when pkexec
        // could not authorize.
        const bool authorized = c.pkexec == kExecArguments;
        if (c.zenity && !authorized) {
            EXPECT_EQ(bin.log("zenity"),
                      "--password --title=Authentication Required --text=Enter your password to install the update:\n")
                << c.what;
        }
        if (c.kdialog) {
            EXPECT_EQ(bin.log("kdialog"), c.zenity ? "" : "--password Enter your password to install the update:\n")
                << c.what;
        }
        if (authorized) {
            EXPECT_EQ(bin.log("zenity"), "") << c.what;
            EXPECT_EQ(bin.log("pkexec"), "install-command --flag\n") << c.what;
        }
    }
}

TEST(Administrator, ChildrenInheritNoDescriptorsOfOurs) {
    StandIns bin;
    const TempDir out;
    // A descriptor opened without close-on-exec, numbered well clear of the
    // ones the shell uses for itself.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    const int leaked = ::fcntl(plain, F_DUPFD, 50);
    ::close(plain);
    ASSERT_GE(leaked, 50);
    const std::string probe = "/proc/self/fd/" + std::to_string(leaked);
    bin.add("pkexec", "{ [ -e /proc/self/fd/2 ] && echo stderr=open; [ -e " + probe + " ] && echo leaked=open; } > '" +
                          (out / "fds").string() + "'; exit 0");
    const auto status = run_as_administrator({"anything"}, {.search_path = bin.path()});
    ::close(leaked);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(out / "fds"), "stderr=open\n");
}

TEST(Install, PackagesAreCheckedBeforeAnythingIsWritten) {
    const TempDir temp;
    StandIns bin;
    bin.add("pkexec", "exit 0");
    const InstallEnvironment environment{.search_path = bin.path(), .temp_dirs = {temp.path()}};
    for (const char* kind : {"deb", "rpm"}) {
        ::testing::internal::CaptureStderr();
        const auto status = install_update(kind, bytes_of("#!/bin/sh\necho not a package\n"), environment);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(status) << kind;
        EXPECT_EQ(status.error(), "invalid updater binary format");
        EXPECT_EQ(log, std::string("[corvanta-desktop] update is not a valid ") + kind + " package\n");
    }
    // An ar archive whose first member is something else is no Debian package either.
    EXPECT_FALSE(install_update(
        "deb", bytes_of("!<arch>\ncontrol.tar.gz   0           0     0     644     0         `\n"), environment));
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(bin.log("pkexec"), "");
}

TEST(Install, RpmPackagesGoToRpmUpgrade) {
    const TempDir temp;
    StandIns bin;
    // The package must still be there while the command runs.
    bin.add("pkexec", "[ -f \"$3\" ] || exit 1");
    const std::string package("\xed\xab\xee\xdb rpm lead and more", 22);
    const auto status =
        install_update("rpm", bytes_of(package), {.search_path = bin.path(), .temp_dirs = {temp.path()}});
    ASSERT_TRUE(status) << status.error();
    const std::string log = bin.log("pkexec");
    EXPECT_TRUE(log.starts_with("rpm -U " + temp.path().string() + "/")) << log;
    EXPECT_TRUE(log.ends_with("/package.rpm\n")) << log;
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(Install, NoTemporaryDirectory) {
    const std::string deb = "!<arch>\ndebian-binary   0           0     0     644     4         `\n2.0\n";
    const auto status = install_update("deb", bytes_of(deb),
                                       {.search_path = "/nonexistent", .temp_dirs = {"/nonexistent/updater-temp"}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to create temporary directory");
}

TEST(InstallEnvironment, ComesFromThePathService) {
    struct Case {
        const char* what;
        corvanta::shell::Locations locations;
        std::vector<fs::path> temp_dirs;
    };
    const Case cases[] = {
        {"a package installation",
         {.home_dir = "/home/u", .temp_dir = "/var/tmp", .search_path = "/opt/bin"},
         {"/var/tmp", "/home/u/.cache"}},
        {"an AppImage with an XDG cache",
         {.home_dir = "/home/u",
          .appimage = "/home/u/Apps/C.AppImage",
          .xdg_cache_home = "/srv/cache",
          .search_path = "/opt/bin"},
         {"/tmp", "/srv/cache", "/home/u/Apps"}},
        {"no home", {.search_path = "/opt/bin"}, {"/tmp"}},
    };
    for (const auto& c : cases) {
        const auto environment = InstallEnvironment::from_paths(corvanta::shell::PathService(c.locations));
        EXPECT_EQ(environment.search_path, "/opt/bin") << c.what;
        EXPECT_EQ(environment.appimage, c.locations.appimage) << c.what;
        EXPECT_EQ(environment.temp_dirs, c.temp_dirs) << c.what;
    }
}

class AppImage : public ::testing::Test {
protected:
    void SetUp() override { write_file(appimage_, "old program", fs::perms(0750)); }

    TempDir install_dir_, staging_;
    fs::path appimage_ = install_dir_ / "Corvanta_0.72.0_amd64.AppImage";
};

TEST_F(AppImage, IsReplacedInPlaceKeepingItsMode) {
    const auto status =
        install_update("appimage", bytes_of("new program"), {.appimage = appimage_, .temp_dirs = {staging_.path()}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(appimage_), "new program");
    EXPECT_EQ(fs::status(appimage_).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_TRUE(fs::is_empty(staging_.path()));
}

TEST_F(AppImage, IsTakenFromAGzipTarArchive) {
    const TempDir source;
    write_file(source / "README", "not this one");
    write_file(source / "Corvanta_0.73.0_amd64.AppImage", "program from the archive", fs::perms(0755));
    const fs::path archive = source / "update.tar.gz";
    ASSERT_EQ(
        run({"tar", "-czf", archive.string(), "-C", source.path().string(), "README", "Corvanta_0.73.0_amd64.AppImage"})
            .exit_status,
        0);
    const auto status =
        install_update("appimage", read_bytes(archive), {.appimage = appimage_, .temp_dirs = {staging_.path()}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(appimage_), "program from the archive");
}

TEST_F(AppImage, StagingMustShareTheFileSystem) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    const TempDir elsewhere("/dev/shm");
    struct stat there {
    }, here{};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &there), 0);
    ASSERT_EQ(::stat(appimage_.c_str(), &here), 0);
    if (there.st_dev == here.st_dev) GTEST_SKIP() << "the temporary folder is on /dev/shm's file system";
    const auto status =
        install_update("appimage", bytes_of("new program"), {.appimage = appimage_, .temp_dirs = {elsewhere.path()}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(read_file(appimage_), "old program");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
