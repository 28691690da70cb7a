// Once a holder of the child slot fails inside it, the supervisor refuses to
// touch the slot again. This runs in a process of its own, because the
// breakage is meant to last for the rest of the process.

#include "sidecar/sidecar.hpp"
#include "supervisor_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanta::sidecar::testing {
namespace {

TEST(PoisonedSlot, StatusStartAndStopAllAnswerTheBrokenLockText) {
    TempDir temp;
    ScopedEnv data("CORVANTA_DATA_DIR", (temp.path() / "data").native());
    const auto app = app_with(temp.path(), std::nullopt);

    try {
        auto slot = sidecar_process().lock();
        ASSERT_TRUE(slot.has_value());
        throw std::runtime_error("a task fails while it holds the slot");
    } catch (const std::runtime_error&) {
    }

    const std::string broken = "poisoned lock: another task failed inside";
    EXPECT_EQ(build_status(app, std::nullopt).error(), broken);
    EXPECT_EQ(start_corvanta_sidecar(app).error(), broken);
    EXPECT_EQ(stop_corvanta_sidecar_process().error(), broken);
    EXPECT_FALSE(fs::exists(temp.path() / "data")) << "a refused start prepares nothing";
}

}  // namespace
}  // namespace corvanta::sidecar::testing
