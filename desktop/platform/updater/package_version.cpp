#include "updater/package_version.hpp"

#include "updater/version.hpp"

#include <algorithm>
#include <format>

namespace corvanta::updater {

namespace {

// Identifiers joined by dots, with the hyphens inside them turned into dots
// as well: a native package's version holds no hyphen.
std::string dotted(const std::vector<std::string>& identifiers) {
    std::string text;
    for (const std::string& identifier : identifiers) {
        if (!text.empty()) text += '.';
        text += identifier;
    }
    std::ranges::replace(text, '-', '.');
    return text;
}

}  // namespace

std::optional<std::string> package_version(std::string_view text) {
    const auto version = parse_version(text);
    if (!version) return std::nullopt;
    std::string result = std::format("{}.{}.{}", version->major, version->minor, version->patch);
    if (!version->pre_release.empty()) result += "~" + dotted(version->pre_release);
    if (!version->build.empty()) {
        std::string build = version->build;
        std::ranges::replace(build, '-', '.');
        result += "+" + build;
    }
    return result;
}

}  // namespace corvanta::updater
