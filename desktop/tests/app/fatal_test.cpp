// A start that cannot go on ends with its message as it stands: the log
// prefix marks the failures the program survives, and this is none of them.

#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Fatal, WritesTheMessageBareAndExitsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(shell::fatal("error while building Corvanta Desktop: no bus"), testing::ExitedWithCode(1),
                "^error while building Corvanta Desktop: no bus\n$");
}

}  // namespace
}  // namespace corvanta
