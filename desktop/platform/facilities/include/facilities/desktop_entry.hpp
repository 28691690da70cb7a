#pragma once
// A small, careful editor for desktop entry files (the freedesktop.org
// key-file format). We only ever change one or two keys in files that may
// have been written by someone else, so everything we do not change (comments,
// blank lines, other groups, key order, line endings) is written back as it
// was read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::desktop_entry {

struct File {
    std::vector<std::string> lines;  // without their "\n"; a "\r" before it stays
    bool final_newline = true;       // whether the text ended with "\n"
};

// Nullopt when `text` is not a desktop entry: not UTF-8, a line that is
// neither blank, a comment, a group header nor a key=value pair, anything
// but comments before the first group, or no "Desktop Entry" group.
std::optional<File> parse(std::string_view text);

std::string serialize(const File& file);

// The raw (still escaped) value of the first `key` in `group`.
std::optional<std::string> get(const File& file, std::string_view group, std::string_view key);

// Replaces the first `key` in `group`, or adds it after the group's last
// entry. `value` is written as given, so escape it first. False when the
// group does not exist.
bool set(File& file, std::string_view group, std::string_view key, std::string_view value);

// A string value escaped for a desktop entry: backslash, newline, tab and
// carriage return, and a leading space that readers would otherwise trim.
std::string escape_value(std::string_view text);

// One argument of an Exec line. Arguments with reserved characters are put in
// double quotes with `"`, `` ` ``, `$` and `\` escaped; `always_quote` quotes
// them regardless. A "%" is doubled so it cannot read as a field code. The
// result still needs escape_value before it goes into the file.
std::string exec_argument(std::string_view argument, bool always_quote = false);

}  // namespace corvanta::desktop_entry
