#include "updater/package_version.hpp"

#include <algorithm>

namespace corvanta::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Dot-separated, non-empty identifiers; `digits_only` for the numbers of
// major.minor.patch, of which there must be exactly three.
bool well_formed(std::string_view text, bool digits_only) {
    int parts = 0;
    for (size_t start = 0;; ++parts) {
        const size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty() || !std::ranges::all_of(part, digits_only ? is_digit : is_identifier_char)) return false;
        if (dot == text.size()) return !digits_only || parts + 1 == 3;
        start = dot + 1;
    }
}

std::string dotted(std::string_view identifiers) {
    std::string text(identifiers);
    std::ranges::replace(text, '-', '.');
    return text;
}

}  // namespace

std::optional<std::string> package_version(std::string_view version) {
    std::string_view core = version, pre, build;
    bool has_pre = false, has_build = false;
    if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    if (!well_formed(core, true) || (has_pre && !well_formed(pre, false)) || (has_build && !well_formed(build, false)))
        return std::nullopt;
    std::string result(core);
    if (has_pre) result += "~" + dotted(pre);
    if (has_build) result += "+" + dotted(build);
    return result;
}

}  // namespace corvanta::updater
