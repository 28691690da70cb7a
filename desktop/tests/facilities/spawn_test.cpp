/*
 * Spawns real `sh` children through `run_program` and checks what it returns: a result that is
 * true on success, or an error text naming the program, how it ended and what it wrote to stderr.
 * Conditions inside the child are tested by the child itself and come back as its exit code.
 */
#include "facilities/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace corvanta::facilities {
namespace {

constexpr std::string_view kSearchPath = "/usr/bin:/bin";

TEST(RunProgram, ChildInheritsNoDescriptorsOfOurs) {
    // Deliberately opened without close-on-exec: only the spawn can keep it out.
    const int fd = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the child's own standard streams, so finding one of those there would
    // prove nothing.
    ASSERT_GE(fd, 3);
    const auto result = run_program({"sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(fd)}, kSearchPath);
    ::close(fd);
    EXPECT_TRUE(result) << result.error();
}

TEST(RunProgram, TheToolSeesTheSearchPathItWasFoundOn) {
    const auto result = run_program({"sh", "-c", "test \"$PATH\" = /usr/bin:/bin"}, kSearchPath);
    EXPECT_TRUE(result) << result.error();
}

TEST(RunProgram, ReportsFailuresWithWhatTheProgramSaid) {
    const auto failed = run_program({"sh", "-c", "echo 'no such folder' >&2; exit 3"}, kSearchPath);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "sh failed: Child process exited with code 3: no such folder");

    // The word printed to stdout is absent from the expected message.
    const auto killed = run_program({"sh", "-c", "echo going; kill -9 $$"}, kSearchPath);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "sh failed: Child process killed by signal 9");

    const auto missing = run_program({"corvanta-no-such-tool"}, kSearchPath);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not run corvanta-no-such-tool: No such file or directory (os error 2)");

    EXPECT_FALSE(run_program({}, kSearchPath));
}

}  // namespace
}  // namespace corvanta::facilities
