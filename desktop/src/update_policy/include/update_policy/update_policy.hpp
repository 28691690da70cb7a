#pragma once
// The program's update policy: which release the feed offers counts as newer
// than the running build. Releases of one version are told apart by the build
// stamp in their build metadata (YYYYMMDDhhmm), so a rebuilt release of the
// same version still reaches users.

#include "updater/facility.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

#include <cstdint>

namespace corvanta::config {
struct Config;
}

namespace corvanta {

// Whether the feed's `release` is newer than the running build, whose version
// is `current`; a running version without a valid stamp counts as
// `own_build_stamp`, the program's own.
bool should_update_corvanta_desktop(const updater::Version& current, const updater::RemoteRelease& release,
                                    std::uint64_t own_build_stamp);

// The comparator the updater facility checks the feed with: the policy over
// the configuration's build stamp.
updater::Comparator update_policy(const config::Config& config);

}  // namespace corvanta
