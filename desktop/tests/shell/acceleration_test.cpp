/*
 * Checks hardware acceleration in its two halves: `decide` turns a set of facts into a policy with
 * a reason, and `read_facts` gathers those facts from environment variables and device folders.
 * The first test passes facts by hand. The fixture's tests build a small device tree in a
 * temporary folder and supply their own environment lookup, so the machine's real graphics setup
 * plays no part.
 */
#include "acceleration.hpp"
#include "test/support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvanta::shell::acceleration {
namespace {

namespace fs = std::filesystem;

// The rows fix the order of precedence: a recognised request comes first, then forced software,
// then the presence of a GPU render node. Requests are matched exactly, so "ALWAYS" is unknown and
// the facts decide.
TEST(Acceleration, DecisionFollowsTheRenderer) {
    struct Case {
        const char* what;
        RendererFacts facts;
        Policy expected;
    };
    const Case cases[] = {
        {"GPU render node", {.gpu_render_node = true}, Policy::always},
        {"no render node", {}, Policy::never},
        {"GPU there, but Mesa forced to software", {.software_forced = true, .gpu_render_node = true}, Policy::never},
        {"request wins over a GPU", {.requested = "never", .gpu_render_node = true}, Policy::never},
        {"request wins over software", {.requested = "always", .software_forced = true}, Policy::always},
        {"on-demand can be requested", {.requested = "on-demand"}, Policy::on_demand},
        {"unknown request is ignored", {.requested = "off", .gpu_render_node = true}, Policy::always},
        {"unknown request is ignored without GPU", {.requested = "ALWAYS"}, Policy::never},
    };
    for (const auto& c : cases) {
        const Decision decision = decide(c.facts);
        // Comparing names instead of enum values makes a mismatch readable in the test output.
        EXPECT_EQ(name(decision.policy), name(c.expected)) << c.what;
        EXPECT_FALSE(decision.reason.empty()) << c.what;
    }
    // A request we did not follow is named, so the log explains why.
    EXPECT_NE(decide({.requested = "off"}).reason.find("CORVANTA_HARDWARE_ACCELERATION=off"), std::string::npos);
}

// A stand-in for /dev/dri and /sys/class/drm with the nodes a test gives.
class Facts : public ::testing::Test {
protected:
    // An empty driver creates the device node but no sysfs entry. Otherwise the `driver` link
    // dangles, because its target is never created, so the driver's name has to come from the
    // link's text: a target ending in `drivers/vgem` means vgem.
    void add_node(const std::string& node, const std::string& driver) {
        corvanta::testing::write_file(dev_dri() / node, "");
        if (driver.empty()) return;
        fs::create_directories(sys_drm() / node / "device");
        fs::create_symlink("../../../bus/pci/drivers/" + driver, sys_drm() / node / "device" / "driver");
    }
    RendererFacts read(std::map<std::string, std::string> env = {}) {
        // The lookup holds its own copy of the map, and a name missing from it reads as unset even
        // if the real environment has it.
        return read_facts(Sources{
            .getenv = [env](std::string_view name) -> std::optional<std::string> {
                auto found = env.find(std::string(name));
                if (found == env.end()) return std::nullopt;
                return found->second;
            },
            .dev_dri = dev_dri(),
            .sys_drm = sys_drm(),
        });
    }
    fs::path dev_dri() const { return dir_ / "dev" / "dri"; }
    fs::path sys_drm() const { return dir_ / "sys" / "class" / "drm"; }
    corvanta::testing::TempDir dir_;
};

TEST_F(Facts, RenderNodesOfGpuDriversCount) {
    EXPECT_FALSE(read().gpu_render_node) << "no /dev/dri at all, as in a container or under Xvfb";

    fs::create_directories(dev_dri());
    corvanta::testing::write_file(dev_dri() / "card0", "");
    EXPECT_FALSE(read().gpu_render_node) << "a display node alone renders nothing";

    add_node("renderD128", "vgem");
    EXPECT_FALSE(read().gpu_render_node) << "vgem has no GPU behind it";

    // The vgem node is still there, so this also shows that one GPU node is enough beside one that
    // does not count.
    add_node("renderD129", "amdgpu");
    EXPECT_TRUE(read().gpu_render_node);
}

TEST_F(Facts, ARenderNodeWhoseDriverIsUnknownCountsAsGpu) {
    // Without sysfs the driver cannot be named; the engine's default is kept.
    add_node("renderD128", "");
    EXPECT_TRUE(read().gpu_render_node);
}

TEST_F(Facts, MesaSoftwareSwitches) {
    struct Case {
        const char* name;
        const char* value;
        bool forced;
    };
    const Case cases[] = {
        {"LIBGL_ALWAYS_SOFTWARE", "1", true},      {"LIBGL_ALWAYS_SOFTWARE", "true", true},
        {"LIBGL_ALWAYS_SOFTWARE", "YES", true},    {"LIBGL_ALWAYS_SOFTWARE", "0", false},
        {"LIBGL_ALWAYS_SOFTWARE", "false", false}, {"LIBGL_ALWAYS_SOFTWARE", "", false},
        {"GALLIUM_DRIVER", "llvmpipe", true},      {"GALLIUM_DRIVER", "softpipe", true},
        {"GALLIUM_DRIVER", "radeonsi", false},
    };
    for (const auto& c : cases) {
        // Each read sees just this one variable. The switch accepts "1", "true" and "YES", while
        // an empty value counts as off.
        EXPECT_EQ(read({{c.name, c.value}}).software_forced, c.forced) << c.name << "=" << c.value;
    }
    EXPECT_EQ(read({{"CORVANTA_HARDWARE_ACCELERATION", "never"}}).requested, "never");
    // With no variable set the request is an empty optional, which leaves the decision to the
    // other facts.
    EXPECT_EQ(read().requested, std::nullopt);
}

}  // namespace
}  // namespace corvanta::shell::acceleration
