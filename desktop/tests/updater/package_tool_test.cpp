// Real packages, built here, installed through the updater's install path
// with the system's dpkg and rpm, which read them from the sealed copy
// through root's script. Only a stand-in pkexec, laid over /usr/bin,
// replaces the authentication dialog; it runs the command it is given.

#include "update_fixtures.hpp"
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace corvanta::testing;
using namespace corvanta::updater;

constexpr const char* kPackage = "corvanta-updater-test-package";

class PackageTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
        write_file(bin_ / "pkexec", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
        if (const auto laid = mounts_.overlay_usr_bin(bin_.path()); !laid) GTEST_SKIP() << laid.error();
        environment_ = {.variables = privileged_environment()};
    }

    // Seals the package as a download does, then installs it.
    corvanta::Status install(std::string_view kind, const std::vector<unsigned char>& bytes,
                             const ExpectedPackage& expected) {
        auto package = SealedPackage::seal(bytes);
        if (!package) return corvanta::fail(package.error());
        return install_update(kind, *package, expected, environment_);
    }

    TempDir work_, bin_;
    PrivateMounts mounts_;
    InstallEnvironment environment_;
};

TEST_F(PackageTool, DpkgInstallsTheSealedDeb) {
    run({"dpkg", "--purge", kPackage});
    const auto deb =
        build_deb(work_.path(), std::string("Package: ") + kPackage +
                                    "\nVersion: 0.73.0\nArchitecture: all\nMaintainer: Updater Tests "
                                    "<tests@corvanta.invalid>\nDescription: installed by the updater tests\n");

    const auto status = install("deb", deb, {.name = kPackage, .version = "0.73.0", .architecture = "amd64"});
    const auto installed = run({"dpkg-query", "-W", "-f=${Status} ${Version}", kPackage});
    run({"dpkg", "--purge", kPackage});

    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(installed.output, "install ok installed 0.73.0");
}

TEST_F(PackageTool, RpmUpgradesFromTheSealedRpm) {
    run({"rpm", "-e", kPackage});
    const auto rpm = build_rpm(work_.path(), kPackage, "0.73.0+202610010000", "noarch");

    const auto status =
        install("rpm", rpm, {.name = kPackage, .version = "0.73.0+202610010000", .architecture = "x86_64"});
    const auto installed = run({"rpm", "-q", "--qf", "%{VERSION}", kPackage});
    run({"rpm", "-e", kPackage});

    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(installed.output, "0.73.0+202610010000");
}

}  // namespace
