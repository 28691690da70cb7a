// A real Debian package, built here, installed through the updater's install
// path with the system's dpkg. Only a stand-in pkexec replaces the
// authentication dialog; it runs the command it is given.

#include "fixtures.hpp"
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

namespace {

using namespace corvanta::testing;
using namespace corvanta::updater;

constexpr const char* kPackage = "corvanta-updater-test-package";

TEST(DebInstall, InstallsARealPackageThroughDpkg) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
    run({"dpkg", "--purge", kPackage});

    const TempDir work, temp;
    const fs::path root = work / "pkg";
    fs::create_directories(root / "DEBIAN");
    write_file(root / "DEBIAN/control", std::string("Package: ") + kPackage +
                                            "\nVersion: 0.73.0\nArchitecture: all\nMaintainer: Updater Tests "
                                            "<tests@corvanta.invalid>\nDescription: installed by the updater tests\n");
    const fs::path deb = work / "update.deb";
    ASSERT_EQ(run({"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()}).exit_status, 0);

    const TempDir bin;
    write_file(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
    const char* path = std::getenv("PATH");
    const InstallEnvironment environment{.search_path = bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"),
                                         .temp_dirs = {temp.path()}};

    const auto status = install_update("deb", read_bytes(deb), environment);
    const auto installed = run({"dpkg-query", "-W", "-f=${Status} ${Version}", kPackage});
    run({"dpkg", "-r", kPackage});
    run({"dpkg", "--purge", kPackage});

    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(installed.output, "install ok installed 0.73.0");
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
