#pragma once
// Semantic versions as the updater reads them: three unsigned 64-bit numbers,
// dot-separated pre-release identifiers and build metadata.

#include "base/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Identifiers in order; empty when the version has no pre-release.
    std::vector<std::string> pre_release;
    // The text after "+", without the "+"; empty when there is none.
    std::string build;

    // Equal in every part, build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
};

// Strict parsing: no leading zeros in numbers, no empty identifiers.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// A release feed may write "v1.2.3" (or even "vv1.2.3"); every leading "v"
// is dropped before the strict parse.
[[nodiscard]] Result<Version> parse_release_version(std::string_view text);

std::string to_string(const Version& version);

// Semantic-version precedence: build metadata plays no part, a version with
// a pre-release ranks below the same numbers without one, and pre-releases
// compare identifier by identifier.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace corvanta::updater
