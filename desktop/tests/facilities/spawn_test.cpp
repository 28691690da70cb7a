#include "facilities/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace corvanta::facilities {
namespace {

TEST(RunProgram, ChildInheritsNoDescriptorsOfOurs) {
    // Deliberately opened without close-on-exec: only the spawn can keep it out.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    const auto result = run_program({"sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(fd)});
    ::close(fd);
    EXPECT_TRUE(result) << result.error();
}

TEST(RunProgram, ReportsFailuresWithWhatTheProgramSaid) {
    const auto failed = run_program({"sh", "-c", "echo 'no such folder' >&2; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "sh failed: Child process exited with code 3: no such folder");

    const auto missing = run_program({"corvanta-no-such-tool"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not run corvanta-no-such-tool: ")) << missing.error();

    EXPECT_FALSE(run_program({}));
}

}  // namespace
}  // namespace corvanta::facilities
