/*
 * Edits key files as a list of lines: parse splits and checks the text, get and set locate a
 * group's line range and scan it, and serialize joins the lines again. Holding whole lines instead
 * of a key map is what lets untouched text survive unchanged. Checking and lookup share the same
 * line classifiers, so a line is read the same way in both. For an Exec value, callers apply
 * exec_argument first, then escape_value, and pass the result to set.
 */
#include "facilities/desktop_entry.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace corvanta::desktop_entry {

namespace {

// Only spaces and tabs surround keys, values and group headers.
constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view text) { return trim_ascii(text, kBlanks); }

// A line as the format sees it: without the "\r" of a CRLF file.
std::string_view content(const std::string& line) {
    std::string_view view = line;
    if (view.ends_with('\r')) view.remove_suffix(1);
    return view;
}

bool is_blank_or_comment(std::string_view line) {
    const std::string_view text = trim(line);
    return text.empty() || text.front() == '#';
}

// The group name of a "[name]" header line.
std::optional<std::string_view> group_name(std::string_view line) {
    const std::string_view text = trim(line);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    const std::string_view name = text.substr(1, text.size() - 2);
    if (name.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (std::ranges::any_of(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
    return name;
}

// Key names are ASCII letters, digits and "-", optionally followed by a
// "[locale]" suffix.
bool valid_key(std::string_view key) {
    if (const size_t open = key.find('['); open != std::string_view::npos) {
        // Rejects text after the bracket, a missing name and an empty locale: "Name[]" has its
        // bracket at 4 and size 6, so 4 + 2 >= 6 fails it, while "Name[de]" with size 8 passes.
        if (!key.ends_with(']') || open == 0 || open + 2 >= key.size()) return false;
        key = key.substr(0, open);
    }
    return !key.empty() && std::ranges::all_of(key, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyValue> key_value(std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, equals));
    if (!valid_key(key)) return std::nullopt;
    // Only leading blanks go; trailing ones stay part of the value. Both views point into the
    // caller's line, which must outlive them.
    return KeyValue{key, trim_ascii_start(line.substr(equals + 1), kBlanks)};
}

// Index range [begin, end) of the lines that belong to `group`, header excluded.
std::optional<std::pair<size_t, size_t>> group_range(const File& file, std::string_view group) {
    for (size_t i = 0; i < file.lines.size(); ++i) {
        // A line that is no header gives nullopt, which never equals a name. The first group of
        // that name wins, and later duplicates are not searched.
        if (group_name(content(file.lines[i])) != group) continue;
        size_t end = i + 1;
        while (end < file.lines.size() && !group_name(content(file.lines[end]))) ++end;
        return std::pair{i + 1, end};
    }
    return std::nullopt;
}

}  // namespace

std::optional<File> parse(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    File file;
    file.final_newline = text.empty() || text.ends_with('\n');
    // Dropping the last newline first keeps the split from adding an empty line at the end:
    // "a\n\nb\n" gives "a", "" and "b". The flag set above lets serialize put it back.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (!text.empty() || !file.final_newline) {
        for (size_t start = 0;;) {
            const size_t end = text.find('\n', start);
            file.lines.emplace_back(text.substr(start, end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    bool in_group = false, has_main_group = false;
    for (const auto& raw : file.lines) {
        const std::string_view line = content(raw);
        if (is_blank_or_comment(line)) continue;
        if (const auto name = group_name(line)) {
            in_group = true;
            has_main_group = has_main_group || *name == "Desktop Entry";
        } else if (!in_group || !key_value(line)) {
            return std::nullopt;
        }
    }
    if (!has_main_group) return std::nullopt;
    return file;
}

std::string serialize(const File& file) {
    std::string text;
    for (size_t i = 0; i < file.lines.size(); ++i) {
        text += file.lines[i];
        if (i + 1 < file.lines.size() || file.final_newline) text += '\n';
    }
    return text;
}

std::optional<std::string> get(const File& file, std::string_view group, std::string_view key) {
    const auto range = group_range(file, group);
    if (!range) return std::nullopt;
    for (size_t i = range->first; i < range->second; ++i) {
        const std::string_view line = content(file.lines[i]);
        if (is_blank_or_comment(line)) continue;
        // The whole key is compared, locale suffix included, so asking for "Name" skips
        // "Name[de]".
        if (const auto entry = key_value(line); entry && entry->key == key) return std::string(entry->value);
    }
    return std::nullopt;
}

bool set(File& file, std::string_view group, std::string_view key, std::string_view value) {
    const auto range = group_range(file, group);
    if (!range) return false;
    // A new or rewritten line keeps the line ending style of the group header.
    const std::string ending = file.lines[range->first - 1].ends_with('\r') ? "\r" : "";
    std::string line = std::string(key) + "=" + std::string(value) + ending;
    // Starts at the header, so in a group without entries the new line lands directly below it.
    size_t last_entry = range->first - 1;
    for (size_t i = range->first; i < range->second; ++i) {
        const std::string_view text = content(file.lines[i]);
        if (is_blank_or_comment(text)) continue;
        if (const auto entry = key_value(text); entry && entry->key == key) {
            // The whole line is replaced, so any blanks around the old "=" go too.
            file.lines[i] = std::move(line);
            return true;
        }
        // Blank lines and comments do not advance this, so those that close a group stay below the
        // new key. With the header at 0, entries at 1 and 2 and a blank at 3, the key is inserted
        // at 3.
        last_entry = i;
    }
    file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(last_entry + 1), std::move(line));
    return true;
}

std::string escape_value(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // Only a space at the very start needs this, since key_value trims blanks there but
            // leaves later ones alone.
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

std::string exec_argument(std::string_view argument, bool always_quote) {
    std::string percent_safe;
    for (const char c : argument) {
        percent_safe += c;
        if (c == '%') percent_safe += '%';
    }
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument must be quoted as "", or it would vanish from the command line. Doubled
    // percent signs need no quotes: 50% returns as 50%%.
    if (!always_quote && !argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos)
        return percent_safe;
    std::string quoted = "\"";
    for (const char c : percent_safe) {
        // These four stay special inside double quotes, so a$b becomes "a\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace corvanta::desktop_entry
