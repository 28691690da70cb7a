#pragma once
// What an update file holds, read from its bytes alone.

#include "base/result.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace corvanta::updater {

// The answer to an update file of neither form this installation takes.
inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";

// The new AppImage an update file holds: the file itself, or, when it is a
// gzip-compressed tar archive, the first AppImage in it, inflated into
// `unpacked` (which the answer then points into). Touches no file.
Result<std::span<const unsigned char>> appimage_in_update(std::span<const unsigned char> bytes,
                                                          std::vector<unsigned char>& unpacked);

// True when `bytes` is an ar archive whose first member is "debian-binary".
bool is_deb_package(std::span<const unsigned char> bytes);

}  // namespace corvanta::updater
