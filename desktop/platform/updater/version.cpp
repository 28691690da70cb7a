/*
 * Reads semantic versions into a Version, writes them back as text and orders them by precedence.
 * parse_version cuts the text into numbers, pre-release and build metadata and checks each part;
 * parse_release_version does the same after dropping leading "v"s. The comparison leans on that
 * checking: numeric pre-release identifiers are compared by length first, which is right only
 * because parsing refused leading zeros.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <format>
#include <ranges>

namespace corvanta::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// An empty text is not a number, although all_of alone would say yes to it.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (text.empty()) return fail(std::format("empty {} number", what));
    if (!all_digits(text)) return fail(std::format("invalid character in {} number: `{}`", what, text));
    if (text.size() > 1 && text.front() == '0')
        return fail(std::format("invalid leading zero in {} number: `{}`", what, text));
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a value beyond 64 bits through `ec`: 18446744073709551615 is the largest
    // number that passes.
    if (ec != std::errc{} || end != text.data() + text.size())
        return fail(std::format("{} number is too large: `{}`", what, text));
    return value;
}

// Splits dot-separated identifiers and checks each one; numeric pre-release
// identifiers may not carry leading zeros, build identifiers may.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
    const std::string_view what = pre_release ? "pre-release" : "build metadata";
    // Splitting an empty text yields no parts at all, so "1.2.3-" needs its own check.
    if (text.empty()) return fail(std::format("empty {}", what));
    std::vector<std::string> identifiers;
    for (const auto part : std::views::split(text, '.')) {
        const std::string_view id(part.begin(), part.end());
        // Two dots in a row, or one at either end, leave an empty part: "rc..1" and "rc." both
        // fail here.
        if (id.empty()) return fail(std::format("empty identifier in {}", what));
        if (!std::ranges::all_of(id, is_identifier_char))
            return fail(std::format("invalid character in {}: `{}`", what, id));
        if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0')
            return fail(std::format("invalid leading zero in pre-release identifier: `{}`", id));
        identifiers.emplace_back(id);
    }
    return identifiers;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a), b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros a longer number is a larger one, which also
        // covers values beyond 64 bits.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a <=> b;
    }
    // A numeric identifier ranks below one with letters or hyphens, so "1.0.0-1" comes before
    // "1.0.0-alpha".
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semantic version");
    std::string_view rest = text;
    std::string_view build_text, pre_text;
    bool has_build = false, has_pre = false;
    // The plus is looked for before the dash because build metadata may itself contain dashes:
    // "1.2.3+a-b" has the build "a-b" and no pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    // Only the first dash separates, so "1.2.3-a-b" has the single pre-release identifier "a-b".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }

    std::vector<std::string_view> numbers;
    for (const auto part : std::views::split(rest, '.')) numbers.emplace_back(part.begin(), part.end());
    if (numbers.size() != 3) return fail(std::format("unexpected version `{}`, expected major.minor.patch", text));

    Version version;
    version.major = CORVANTA_TRY(parse_number(numbers[0], "major"));
    version.minor = CORVANTA_TRY(parse_number(numbers[1], "minor"));
    version.patch = CORVANTA_TRY(parse_number(numbers[2], "patch"));
    if (has_pre) version.pre_release = CORVANTA_TRY(parse_identifiers(pre_text, true));
    if (has_build) {
        // The identifiers are checked and then dropped; build metadata is kept as one string,
        // since it takes no part in the ordering.
        CORVANTA_TRY(parse_identifiers(build_text, false));
        version.build = std::string(build_text);
    }
    return version;
}

Result<Version> parse_release_version(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return parse_version(text);
}

std::string to_string(const Version& version) {
    std::string text = std::format("{}.{}.{}", version.major, version.minor, version.patch);
    for (size_t i = 0; i < version.pre_release.size(); ++i) {
        // The first identifier follows a dash and later ones a dot, so "rc" and "1" become
        // "-rc.1".
        text += i == 0 ? '-' : '.';
        text += version.pre_release[i];
    }
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

// Build metadata is ignored, so an equal result does not mean identical versions: "1.2.3+a" and
// "1.2.3+b" compare equal.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // With the same three numbers, the version without a pre-release is the later one: "1.0.0"
    // ranks above "1.0.0-rc.1".
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < common; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    // When all shared identifiers are equal the longer list wins, so "1.0.0-rc.1" ranks above
    // "1.0.0-rc".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace corvanta::updater
