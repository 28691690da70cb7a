/*
 * Checks that CORVANTA_TRY hands on a value or leaves the function with the error, and that system
 * errors are spelled alike whatever form they arrive in.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace corvanta {
namespace {

// A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
Result<std::unique_ptr<int>> make(bool ok) {
    if (!ok) return fail("no value");
    return std::make_unique<int>(7);
}

Status check(bool ok) {
    if (!ok) return fail("check failed");
    return {};
}

// Each step runs only when the one before succeeded, and the first failure
// comes out unchanged.
Result<int> twice(bool make_ok, bool check_ok, int& steps) {
    std::unique_ptr<int> value = CORVANTA_TRY(make(make_ok));
    ++steps;
    CORVANTA_TRY(check(check_ok));
    ++steps;
    return *value * 2;
}

TEST(Try, YieldsTheValueOrReturnsTheFirstError) {
    struct Case {
        bool make_ok, check_ok;
        Result<int> expected;
        int steps;
    };
    // The step count shows where the function left: a failed check gives 1, because only the
    // increment after make was reached.
    const Case cases[] = {
        {true, true, 14, 2},
        {false, true, fail("no value"), 0},
        {true, false, fail("check failed"), 1},
    };
    for (const auto& c : cases) {
        int steps = 0;
        EXPECT_EQ(twice(c.make_ok, c.check_ok, steps), c.expected);
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(OsErrorText, OneSpellingForNumbersAndErrorCodes) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    // This code is in the generic category and the next in the system one; both must print the
    // bare errno text.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::not_a_directory)), "Not a directory (os error 20)");
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvanta
