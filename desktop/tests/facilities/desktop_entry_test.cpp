/*
 * Checks parsing, lookup, editing and escaping of desktop entries. parse() turns text into an
 * object that get() reads, set() changes and serialize() writes back, and text nobody edited must
 * survive that trip byte for byte. Exec arguments pass through exec_argument() and then
 * escape_value(), in that order.
 */
#include "facilities/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace corvanta::desktop_entry {
namespace {

TEST(DesktopEntry, WritesBackExactlyWhatItRead) {
    // The last text mixes CRLF and LF endings, indentation and trailing blank lines, none of which
    // may be normalised.
    for (const char* text : {
             "[Desktop Entry]\nName=A\n",
             "[Desktop Entry]\nName=A",  // no final newline
             "# comment\n\n  [Desktop Entry]  \r\nName[de]=Ä\r\n  # indented comment\r\n\r\n[X]\nK = v\n\n\n",
         }) {
        const auto file = parse(text);
        ASSERT_TRUE(file) << text;
        EXPECT_EQ(serialize(*file), text);
    }
}

TEST(DesktopEntry, RefusesWhatIsNotADesktopEntry) {
    for (const std::string& text : {
             std::string(""),
             std::string("just text\n"),
             std::string("Name=A\n[Desktop Entry]\n"),  // a key before any group
             std::string("[Other]\nName=A\n"),          // no Desktop Entry group
             std::string("[Desktop Entry]\nno equals sign\n"),
             std::string("[Desktop Entry]\nBad Key=1\n"),
             std::string("[Desktop Entry]\n=value\n"),
             std::string("[Desktop Entry]\nName=\xff\xfe\n"),  // not UTF-8
             std::string("[Desktop [Entry]]\n"),
         }) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(DesktopEntry, GetsAndSetsKeysOfOneGroup) {
    auto file = parse("[Desktop Entry]\nName = A\nName[fr]=B\n\n[Action]\nIcon=x\n");
    ASSERT_TRUE(file);
    EXPECT_EQ(get(*file, "Desktop Entry", "Name"), "A");
    EXPECT_EQ(get(*file, "Desktop Entry", "Icon"), std::nullopt);
    EXPECT_EQ(get(*file, "Action", "Icon"), "x");

    EXPECT_TRUE(set(*file, "Desktop Entry", "Icon", "y"));
    EXPECT_TRUE(set(*file, "Desktop Entry", "Name", "C"));
    // A missing group is not created; set() reports false and leaves the file as it was.
    EXPECT_FALSE(set(*file, "Missing", "Icon", "z"));
    // Replacing a value rewrites "Name = A" without its spaces and leaves the translated Name[fr]
    // alone. The new Icon goes after the group's last key, ahead of the blank line.
    EXPECT_EQ(serialize(*file), "[Desktop Entry]\nName=C\nName[fr]=B\nIcon=y\n\n[Action]\nIcon=x\n");
}

TEST(DesktopEntry, EscapesExecArgumentsAndValues) {
    struct Case {
        std::string argument;
        bool always_quote;
        std::string in_file;  // after exec_argument and escape_value
    };
    // A backslash grows fourfold: quoting turns one into two, and escape_value() doubles those to
    // four. A line break ends up as the two characters \n, so an argument cannot start a second
    // Exec line, and an empty argument becomes "" so that it still counts as one.
    const std::vector<Case> cases = {
        {"/usr/bin/app", false, "/usr/bin/app"},
        {"/usr/bin/app", true, "\"/usr/bin/app\""},
        {"/a b/app", false, "\"/a b/app\""},
        {"/a\"b", false, "\"/a\\\\\"b\""},
        {"/a\\b", true, "\"/a\\\\\\\\b\""},
        {"/a$b`c", true, "\"/a\\\\$b\\\\`c\""},
        {"/100%/app", false, "/100%%/app"},
        {"/a\nExec=evil", false, "\"/a\\nExec=evil\""},
        {"", false, "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_value(exec_argument(c.argument, c.always_quote)), c.in_file) << c.argument;
    // The leading space is written as \s, while the inner space of "/a b/app" above stays a space.
    EXPECT_EQ(escape_value(" lead\ttab"), "\\slead\\ttab");
}

}  // namespace
}  // namespace corvanta::desktop_entry
