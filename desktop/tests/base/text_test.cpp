/*
 * Compares UTF-8 repair with UTF-8 validation over one table, then checks trimming with the
 * default and with chosen character sets.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementEachAndValidityAgrees) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string lossy;
    };
    // A cut-off but possible beginning counts once: E2 82 gives one mark. Bytes that can begin
    // nothing valid count singly, so C0 AF gives two and F4 90 80 80 gives four.
    const Case cases[] = {
        {"ASCII", "plain text", "plain text"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation byte", "a\x80z", "a" + replacement + "z"},
        {"truncated sequence is one replacement", "a\xE2\x82z", "a" + replacement + "z"},
        {"truncated at the end", "a\xF0\x9F\x98", "a" + replacement},
        {"overlong encoding", "\xC0\xAF", replacement + replacement},
        {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
        // Text is valid just when the repair left it unchanged.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy) << c.name;
    }
}

TEST(AsciiTrim, RemovesOnlyTheGivenCharactersAtTheChosenEnds) {
    EXPECT_EQ(trim_ascii(" \t\n\v\f\rsecret \r\n"), "secret");
    EXPECT_EQ(trim_ascii("  \t "), "");
    EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0") << "no byte of a UTF-8 character is white space";
    EXPECT_EQ(trim_ascii(" \tkey = value\t", " \t"), "key = value");
    // The space before the line break stays as well, because only the start is trimmed.
    EXPECT_EQ(trim_ascii_start("\t value \n", " \t"), "value \n");
    EXPECT_EQ(trim_ascii_end("said so \n\n", "\n "), "said so");
    EXPECT_EQ(trim_ascii_end("\t\r", "\n "), "\t\r");
}

}  // namespace
}  // namespace corvanta
