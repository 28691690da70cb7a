#pragma once
// The version a package of a release carries. dpkg and rpm must put releases
// in the order the updater does: a pre-release ("1.0.0-rc.1") sorts before
// its release only after "~" ("1.0.0~rc.1"); build metadata stays after "+",
// where both compare the build stamp as a number; a native package's version
// holds no "-", so hyphens inside identifiers become dots. The .rpm carries
// the same text as its Version.
//
// The packaging computes the packages' own versions with this same function
// (the package-version tool), on the updater's own reading of a version
// (parse_version), so a version the updater refuses names no package either.

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::updater {

// Nothing when `version` is not a semantic version as parse_version reads it
// (major.minor.patch[-pre-release][+build], no leading zeros).
std::optional<std::string> package_version(std::string_view version);

}  // namespace corvanta::updater
