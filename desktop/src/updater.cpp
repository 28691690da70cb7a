#include "updater.hpp"

#include "corvanta.conf.hpp"

#include <algorithm>
#include <charconv>

namespace corvanta {

namespace {
// Digits as an unsigned 64-bit number: nothing when empty, holding anything
// but digits, or too large.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<std::uint64_t> build_stamp(const updater::Version& version) { return decimal(version.build); }

bool should_update_corvanta_desktop(const updater::Version& current, const updater::RemoteRelease& release) {
    const updater::Version& offered = release.version;
    if (offered.major != current.major) return offered.major > current.major;
    if (offered.minor != current.minor) return offered.minor > current.minor;
    if (offered.patch != current.patch) return offered.patch > current.patch;

    if (offered.pre_release == current.pre_release) {
        const std::uint64_t offered_stamp = build_stamp(offered).value_or(0);
        const std::uint64_t current_stamp = build_stamp(current).value_or(
            // The configuration checks at compile time that its stamp is twelve digits.
            decimal(config::kConfig.build_stamp).value_or(0));
        return offered_stamp > current_stamp;
    }
    return updater::compare_precedence(offered, current) > 0;
}

}  // namespace corvanta
