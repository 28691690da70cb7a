// Installing by package kind, with stand-ins for the privilege helpers and
// password dialogs laid over /usr/bin in a mount namespace of the test's own,
// and real packages built by dpkg-deb and rpmbuild.

#include "updater/install.hpp"
#include "update_fixtures.hpp"
#include "updater/facility.hpp"
#include "updater/privilege.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <functional>
#include <regex>

namespace {

using namespace corvanta::testing;
using namespace corvanta::updater;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A folder of stand-in programs that log their arguments to <name>.log in
// the same folder ($LOG in the body). Laid over /usr/bin, they are what the
// updater finds at the system's paths.
class StandIns {
public:
    // `body` runs after the logging; "$@" are the program's arguments.
    void add(const std::string& name, const std::string& body) {
        write_file(dir_ / name,
                   "#!/bin/sh\nLOG='" + (dir_ / (name + ".log")).string() + "'\nprintf '%s\\n' \"$*\" >> \"$LOG\"\n" +
                       body + "\n",
                   fs::perms(0755));
    }
    std::string log(const std::string& name) const {
        return fs::exists(dir_ / (name + ".log")) ? read_file(dir_ / (name + ".log")) : "";
    }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

#define LAY_OVER_USR_BIN(mounts, stand_ins) \
    if (const auto laid = (mounts).overlay_usr_bin((stand_ins).path()); !laid) GTEST_SKIP() << laid.error()

constexpr const char* kExecArguments = "exec \"$@\"";
// sudo -S: takes the password line from standard input, then runs the rest.
constexpr const char* kSudo =
    "IFS= read -r password\nprintf 'password=[%s]\\n' \"$password\" >> \"$LOG\"\nshift\nexec \"$@\"";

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
        PrivateMounts mounts;
        LAY_OVER_USR_BIN(mounts, bin);

        const auto status = run_as_administrator({"install-command", "--flag"}, privileged_environment());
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

TEST(Administrator, ProgramsComeFromTheSystemWithNoneOfOurDescriptorsAndOnlyTheDisplaysEnvironment) {
    StandIns bin, user_path;
    const TempDir out;
    // Stand-ins early on the user's PATH must never run.
    for (const char* name : {"pkexec", "sudo", "zenity", "kdialog"}) user_path.add(name, "exit 0");
    const char* path = std::getenv("PATH");
    const ScopedEnv search("PATH", user_path.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    const ScopedEnv preload("LD_LIBRARY_PATH", user_path.path().string());
    const ScopedEnv modules("GTK_MODULES", "capture-password");
    const ScopedEnv display("DISPLAY", ":7");
    const ScopedEnv language("LC_MESSAGES", "de_DE.UTF-8");
    // A descriptor opened without close-on-exec, numbered well clear of the
    // ones the shell uses for itself.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    const int leaked = ::fcntl(plain, F_DUPFD, 50);
    ::close(plain);
    ASSERT_GE(leaked, 50);
    const std::string probe = "/proc/self/fd/" + std::to_string(leaked);
    bin.add("pkexec", "{ [ -e /proc/self/fd/2 ] && echo stderr=open; [ -e " + probe + " ] && echo leaked=open; } > '" +
                          (out / "fds").string() + "'; /usr/bin/env > '" + (out / "env").string() + "'; exit 126");
    bin.add("zenity", "/usr/bin/env > '" + (out / "dialog-env").string() + "'; echo pw");
    // Like sudo -S, it reads the password before it ends; a pipe closed
    // before the password is written would fail the install.
    bin.add("sudo", "IFS= read -r password; exit 0");
    PrivateMounts mounts;
    LAY_OVER_USR_BIN(mounts, bin);

    const auto status = run_as_administrator({"anything"}, privileged_environment());
    ::close(leaked);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(out / "fds"), "stderr=open\n");
    for (const char* name : {"pkexec", "sudo", "zenity", "kdialog"}) EXPECT_EQ(user_path.log(name), "") << name;
    EXPECT_EQ(bin.log("sudo"), "-S anything\n");
    // What pkexec and the dialog saw, but for the variable dash adds itself.
    for (const char* file : {"env", "dialog-env"}) {
        std::string seen = read_file(out / file);
        seen = std::regex_replace(seen, std::regex("(^|\n)PWD=[^\n]*"), "");
        std::vector<std::string> lines;
        for (const auto line : std::views::split(std::string_view(seen), '\n'))
            if (!line.empty()) lines.emplace_back(line.begin(), line.end());
        std::ranges::sort(lines);
        std::vector<std::string> expected{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=:7",
                                          "LC_MESSAGES=de_DE.UTF-8"};
        for (const char* kept : {"HOME", "LANG", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
            if (const char* value = std::getenv(kept)) expected.push_back(std::string(kept) + "=" + value);
        std::ranges::sort(expected);
        EXPECT_EQ(lines, expected) << file;
    }
}

TEST(PrivilegedEnvironment, PassesWhatReachesTheDisplayAndLanguageOnly) {
    const char* ours[] = {
        "PATH=/home/u/.local/bin:/usr/bin",
        "LD_PRELOAD=/home/u/evil.so",
        "LD_LIBRARY_PATH=/home/u/lib",
        "GTK_MODULES=evil",
        "GIO_EXTRA_MODULES=/home/u/gio",
        "QT_PLUGIN_PATH=/home/u/qt",
        "DISPLAY=:0",
        "WAYLAND_DISPLAY=wayland-0",
        "XAUTHORITY=/run/user/1000/xauth",
        "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "XDG_SESSION_TYPE=wayland",
        "HOME=/home/u",
        "LANG=de_DE.UTF-8",
        "LANGUAGE=de:en",
        "LC_ALL=de_DE.UTF-8",
        "LC_=nothing",
        "LCX=nothing",
        "DISPLAY_EXTRA=no",
        "no equals sign",
    };
    const Environment expected{
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"DISPLAY", ":0"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XAUTHORITY", "/run/user/1000/xauth"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"HOME", "/home/u"},
        {"LANG", "de_DE.UTF-8"},
        {"LANGUAGE", "de:en"},
        {"LC_ALL", "de_DE.UTF-8"},
    };
    EXPECT_EQ(privileged_environment(ours), expected);
}

TEST(StartTime, IsField22CountedAfterTheName) {
    // Fields 3 to 21, then the start time, then the rest.
    const std::string middle = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
    struct Case {
        const char* what;
        std::string stat;
        std::optional<std::uint64_t> start;
    };
    const Case cases[] = {
        {"a plain name", "4242 (corvanta-deskto) " + middle + "987654 19 20\n", 987654},
        {"a name with spaces and brackets", "4242 (a) b (c) d) " + middle + "55 19\n", 55},
        {"a name that forges a line of its own", "4242 (x) " + middle + "1\n) " + middle + "77 0\n", 77},
        {"the stat line cut before it", "4242 (x) S 1 2 3\n", std::nullopt},
        {"no name", "4242 " + middle + "55", std::nullopt},
        {"not a number", "4242 (x) " + middle + "12a 19", std::nullopt},
        {"too large", "4242 (x) " + middle + "99999999999999999999999 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(start_time_from_stat(c.stat), c.start) << c.what;

    const auto ours = start_time_from_stat(read_file("/proc/self/stat"));
    ASSERT_TRUE(ours);
    EXPECT_GT(*ours, 0U);
}

// The script root runs: the tool gets the package only while the pid is
// still the process that started at the given time.
TEST(InstallFromDescriptor, OnlyWhileTheProcessIsStillTheProgram) {
    const std::string bytes = "sealed package bytes";
    auto package = SealedPackage::seal(bytes_of(bytes));
    ASSERT_TRUE(package) << package.error();
    const auto start = start_time_from_stat(read_file("/proc/self/stat"));
    ASSERT_TRUE(start);

    // A process that is not the program at a pid: another one, holding a
    // file at the same descriptor number, as one that took a freed pid would.
    auto other = corvanta::process::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(other) << other.error();
    auto ended = corvanta::process::spawn({.program = "/bin/true"});
    ASSERT_TRUE(ended && ended->wait());

    struct Case {
        const char* what;
        int pid;
        std::uint64_t start;
        int fd;
        bool installs;
    };
    const Case cases[] = {
        {"the program", ::getpid(), *start, package->fd(), true},
        {"the program, another start time", ::getpid(), *start + 1, package->fd(), false},
        {"another process with its own file there", other->pid(), *start, 0, false},
        {"a process that has ended", ended->pid(), *start, package->fd(), false},
        {"no such descriptor", ::getpid(), *start, 999, false},
    };
    const TempDir out;
    for (const auto& c : cases) {
        fs::remove(out / "read");
        const auto command = install_from_descriptor(
            {"/bin/sh", "-c", "/bin/cat \"$1\" > '" + (out / "read").string() + "'", "tool"}, c.pid, c.start, c.fd);
        const auto outcome = run(command);
        if (c.installs) {
            EXPECT_EQ(outcome.exit_status, 0) << c.what << ": " << outcome.errors;
            EXPECT_EQ(read_file(out / "read"), bytes) << c.what;
        } else {
            EXPECT_EQ(outcome.exit_status, kNotTheProgram) << c.what;
            EXPECT_FALSE(fs::exists(out / "read")) << c.what;
        }
    }
    (void)other->kill();
    (void)other->wait();
}

// The package the tests expect: the program's own name, the announced
// version, this machine.
ExpectedPackage expected(std::string_view kind) {
    return {.name = "corvanta-updater-test",
            .version = "0.73.0+202610010000",
            .architecture = kind == "rpm" ? "x86_64" : "amd64"};
}

std::string control(std::string_view name, std::string_view version, std::optional<std::string_view> arch) {
    std::string text = std::format("Package: {}\nVersion: {}\n", name, version);
    if (arch) text += std::format("Architecture: {}\n", *arch);
    return text + "Maintainer: Updater Tests <tests@corvanta.invalid>\nDescription: updater test package\n";
}

// Seals `bytes` as a download does, then installs them.
corvanta::Status install_update(std::string_view kind, std::span<const unsigned char> bytes,
                                const ExpectedPackage& expected, const InstallEnvironment& environment) {
    auto package = SealedPackage::seal(bytes);
    if (!package) return corvanta::fail(package.error());
    return corvanta::updater::install_update(kind, *package, expected, environment);
}

// The stand-in for pkexec runs root's script for real, its checks and all,
// but with a tool that keeps a copy of what the package tool would read
// in place of the package tool.
class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        bin_.add("pkexec",
                 "set -- \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" \"$7\"; exec \"$@\" /bin/sh -c '/bin/cat \"$1\" > " +
                     (work_ / "seen").string() + "' tool");
        if (const auto laid = mounts_.overlay_usr_bin(bin_.path()); !laid) GTEST_SKIP() << laid.error();
        environment_ = {.variables = privileged_environment()};
    }

    // What was handed to the package tool, or nothing when it never ran.
    std::optional<std::vector<unsigned char>> seen() const {
        if (!fs::exists(work_ / "seen")) return std::nullopt;
        return read_bytes(work_ / "seen");
    }

    TempDir work_;
    StandIns bin_;
    PrivateMounts mounts_;
    InstallEnvironment environment_;
};

TEST_F(PackageInstall, WrongFormatsAreRefusedBeforeAnythingIsSealedOrRun) {
    for (const char* kind : {"deb", "rpm"}) {
        ::testing::internal::CaptureStderr();
        const auto status =
            install_update(kind, bytes_of("#!/bin/sh\necho not a package\n"), expected(kind), environment_);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(status) << kind;
        EXPECT_EQ(status.error(), "invalid updater binary format");
        EXPECT_EQ(log, std::string("[corvanta-desktop] update is not a valid ") + kind + " package\n");
    }
    // An ar archive whose first member is something else is no Debian package either.
    EXPECT_FALSE(install_update("deb",
                                bytes_of("!<arch>\ncontrol.tar.gz   0           0     0     644     0         `\n"),
                                expected("deb"), environment_));
    EXPECT_EQ(bin_.log("pkexec"), "");
}

TEST_F(PackageInstall, OnlyTheProgramsOwnPackageAtTheAnnouncedVersionForThisMachine) {
    const std::string_view version = "0.73.0+202610010000";
    const std::string_view name = "corvanta-updater-test";
    const auto deb = [&](std::string_view n, std::string_view v, std::optional<std::string_view> a) {
        return [=, this] { return build_deb(work_.path(), control(n, v, a)); };
    };
    const auto rpm = [&](std::string_view n, std::string_view v, std::string_view a) {
        return [=, this] { return build_rpm(work_.path(), n, v, a); };
    };
    // A package whose control member no longer decompresses: past the global
    // header and the 4-byte debian-binary member with its header.
    const auto damaged_deb = [&] {
        auto bytes = build_deb(work_.path(), control(name, version, "amd64"));
        for (size_t i = 8 + 60 + 4 + 60 + 16; i < 8 + 60 + 4 + 60 + 48; ++i) bytes.at(i) ^= 0x5a;
        return bytes;
    };
    const auto cut_rpm = [&] {
        auto bytes = build_rpm(work_.path(), name, version, "x86_64");
        bytes.resize(600);
        return bytes;
    };
    struct Case {
        const char* what;
        const char* kind;
        std::function<std::vector<unsigned char>()> build;
        const char* error;  // null: installed; ending in ": " for a prefix
    };
    const Case cases[] = {
        {"our deb", "deb", deb(name, version, "amd64"), nullptr},
        {"our deb for every architecture", "deb", deb(name, version, "all"), nullptr},
        {"another deb", "deb", deb("probe-other-package", "9.9.9", "amd64"),
         "the update package is `probe-other-package`, not `corvanta-updater-test`"},
        {"an older deb", "deb", deb(name, "0.1.0", "amd64"),
         "the update package has version `0.1.0`, not the announced `0.73.0+202610010000`"},
        {"a deb for another machine", "deb", deb(name, version, "arm64"),
         "the update package is for the architecture `arm64`, not `amd64`"},
        {"a deb without an architecture", "deb", deb(name, version, std::nullopt),
         "the update package does not name its Architecture"},
        {"a deb whose control cannot be read", "deb", damaged_deb, "could not read the update package's fields: "},
        {"our rpm", "rpm", rpm(name, version, "x86_64"), nullptr},
        {"our rpm for every architecture", "rpm", rpm(name, version, "noarch"), nullptr},
        {"another rpm", "rpm", rpm("probe-other-package", version, "x86_64"),
         "the update package is `probe-other-package`, not `corvanta-updater-test`"},
        {"an older rpm", "rpm", rpm(name, "0.1.0", "x86_64"),
         "the update package has version `0.1.0`, not the announced `0.73.0+202610010000`"},
        {"an rpm for another machine", "rpm", rpm(name, version, "aarch64"),
         "the update package is for the architecture `aarch64`, not `x86_64`"},
        {"an rpm cut short", "rpm", cut_rpm, "could not read the update package's fields: "},
    };
    for (const auto& c : cases) {
        fs::remove(work_ / "seen");
        fs::remove(fs::path(bin_.path()) / "pkexec.log");
        const auto bytes = c.build();
        ::testing::internal::CaptureStderr();
        const auto status = install_update(c.kind, bytes, expected(c.kind), environment_);
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (!c.error) {
            ASSERT_TRUE(status) << c.what << ": " << status.error();
            EXPECT_EQ(log, "") << c.what;
            // Root's shell gets our pid, our start time and the sealed file's
            // descriptor, then the system's package tool.
            const std::string tool = std::string(c.kind) == "deb" ? "/usr/bin/dpkg -i" : "/usr/bin/rpm -U";
            const std::regex handed("/bin/sh -c .* corvanta-install " + std::to_string(::getpid()) + " [0-9]+ [0-9]+ " +
                                    tool + "\n");
            EXPECT_TRUE(std::regex_match(bin_.log("pkexec"), handed)) << c.what << ": " << bin_.log("pkexec");
            EXPECT_EQ(seen(), bytes) << c.what;
            continue;
        }
        ASSERT_FALSE(status) << c.what;
        const std::string error = c.error;
        if (error.ends_with(": "))
            EXPECT_TRUE(status.error().starts_with(error) && status.error().size() > error.size())
                << c.what << ": " << status.error();
        else
            EXPECT_EQ(status.error(), error) << c.what;
        EXPECT_EQ(
            log, std::format("[corvanta-desktop] update is not the announced {} package: {}\n", c.kind, status.error()))
            << c.what;
        EXPECT_EQ(bin_.log("pkexec"), "") << c.what << ": nothing is installed";
    }
}

TEST_F(PackageInstall, TheUpdateMustComeAsItsAnnouncedReleaseInThePackagesSpelling) {
    const UpdaterSettings settings{
        .package_kind = "deb", .package_name = "corvanta-updater-test", .package_architecture = "amd64"};
    const Update update{.version = "1.0.0-rc.1+202701010000"};
    const auto ours = build_deb(work_.path(), control("corvanta-updater-test", "1.0.0~rc.1+202701010000", "all"));
    const auto installed = install(settings, update, *SealedPackage::seal(ours), environment_);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(seen(), ours);

    // dpkg would read this as version 1.0.0 with the revision rc.1+…: another release.
    fs::remove(work_ / "seen");
    ::testing::internal::CaptureStderr();
    const auto refused = install(settings, update,
                                 *SealedPackage::seal(build_deb(
                                     work_.path(), control("corvanta-updater-test", "1.0.0-rc.1+202701010000", "all"))),
                                 environment_);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the update package has version `1.0.0-rc.1+202701010000`, not the announced `1.0.0~rc.1+202701010000`");
    EXPECT_EQ(seen(), std::nullopt);
}

TEST(SealedPackage, HoldsExactlyTheVerifiedBytesAndNobodyCanChangeThem) {
    // Larger than one read of the comparison, and not a multiple of it.
    std::vector<unsigned char> bytes((3 << 20) + 17);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    auto sealed = SealedPackage::seal(bytes);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->path(), std::format("/proc/{}/fd/{}", ::getpid(), sealed->fd()));

    // What another process of the user would do through the path.
    const int writer = ::open(sealed->path().c_str(), O_RDWR);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::pwrite(writer, "swapped", 7, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::ftruncate(writer, 0), -1);
    EXPECT_EQ(::ftruncate(writer, static_cast<off_t>(bytes.size() * 2)), -1);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0), MAP_FAILED);
    EXPECT_EQ(::fcntl(writer, F_ADD_SEALS, 0), -1) << "the seals themselves are sealed";
    ::close(writer);
    EXPECT_EQ(::open(sealed->path().c_str(), O_WRONLY | O_TRUNC), -1);

    EXPECT_EQ(read_bytes(sealed->path()), bytes);
    // The descriptor is ours alone: no child inherits it.
    EXPECT_EQ(::fcntl(sealed->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

class AppImage : public ::testing::Test {
protected:
    void SetUp() override { write_file(appimage_, "old program", fs::perms(0750)); }

    TempDir install_dir_;
    fs::path appimage_ = install_dir_ / "Corvanta_0.72.0_amd64.AppImage";
};

TEST_F(AppImage, IsReplacedInPlaceKeepingItsModeAndStagedBesideIt) {
    const auto status = install_update("appimage", bytes_of("new program"), {}, {.appimage = appimage_});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(appimage_), "new program");
    EXPECT_EQ(fs::status(appimage_).permissions() & fs::perms::all, fs::perms(0750));
    // The staging folder beside it is gone again.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(install_dir_.path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{appimage_});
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
    const auto status = install_update("appimage", read_bytes(archive), {}, {.appimage = appimage_});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(appimage_), "program from the archive");
}

// Root may write anywhere, so the folder is made read-only by a mount.
TEST_F(AppImage, NoStagingFolderBesideIt) {
    PrivateMounts mounts;
    if (const auto bound = mounts.bind(install_dir_.path(), install_dir_.path(), true); !bound)
        GTEST_SKIP() << bound.error();
    ::testing::internal::CaptureStderr();
    const auto status = install_update("appimage", bytes_of("new program"), {}, {.appimage = appimage_});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to create temporary directory");
    EXPECT_TRUE(log.starts_with("[corvanta-desktop] could not stage the update beside " + appimage_.string() + ": "))
        << log;
    EXPECT_EQ(read_file(appimage_), "old program");
}

// An AppImage file that is itself a mount of a file elsewhere cannot be
// renamed over from its folder.
TEST_F(AppImage, StagingMustShareTheFileSystem) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    const TempDir elsewhere("/dev/shm");
    write_file(elsewhere / "mounted.AppImage", "old program", fs::perms(0750));
    struct stat there {
    }, here{};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &there), 0);
    ASSERT_EQ(::stat(install_dir_.path().c_str(), &here), 0);
    if (there.st_dev == here.st_dev) GTEST_SKIP() << "the temporary folder is on /dev/shm's file system";
    PrivateMounts mounts;
    if (const auto bound = mounts.bind(elsewhere / "mounted.AppImage", appimage_); !bound)
        GTEST_SKIP() << bound.error();
    const auto status = install_update("appimage", bytes_of("new program"), {}, {.appimage = appimage_});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(read_file(appimage_), "old program");
}

}  // namespace
