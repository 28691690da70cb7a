#pragma once
// The program's update policy: which release the feed offers counts as newer
// than the running build. Releases of one version are told apart by the build
// stamp in their build metadata (YYYYMMDDhhmm), so a rebuilt release of the
// same version still reaches users.

#include "updater/release.hpp"
#include "updater/version.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta {

// The build metadata as an unsigned 64-bit decimal number: nothing when it is
// empty, holds anything but digits or does not fit.
std::optional<std::uint64_t> build_stamp(const updater::Version& version);

bool should_update_corvanta_desktop(const updater::Version& current, const updater::RemoteRelease& release);

}  // namespace corvanta
