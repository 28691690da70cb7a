#pragma once
// Reading the supervisor's own files as text.

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::sidecar {

// The whole file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace corvanta::sidecar
