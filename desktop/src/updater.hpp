#pragma once
// The program's update policy: which release the feed offers counts as newer
// than the running build. Releases of one version are told apart by the build
// stamp in their build metadata (YYYYMMDDhhmm), so a rebuilt release of the
// same version still reaches users.

#include "corvanta.conf.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta {

namespace detail {
constexpr std::uint64_t parse_stamp(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}
}  // namespace detail

// A build stamp as a build names itself: twelve digits, YYYYMMDDhhmm.
constexpr bool is_build_stamp(std::string_view text) {
    return text.size() == 12 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// This build's own stamp, used when the running version carries none.
inline constexpr std::uint64_t CORVANTA_DESKTOP_BUILD_STAMP = detail::parse_stamp(config::kConfig.build_stamp);
static_assert(is_build_stamp(config::kConfig.build_stamp), "the build stamp is twelve digits, YYYYMMDDhhmm");

// The build metadata as an unsigned 64-bit decimal number: nothing when it is
// empty, holds anything but digits or does not fit.
std::optional<std::uint64_t> build_stamp(const updater::Version& version);

bool should_update_corvanta_desktop(const updater::Version& current, const updater::RemoteRelease& release);

}  // namespace corvanta
