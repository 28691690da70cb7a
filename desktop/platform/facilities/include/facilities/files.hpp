#pragma once
// Whole-file reads and writes whose errors are system error texts.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanta::facilities {

Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` (mode 0644 before the umask) and writes `text`.
Status write_file(const std::filesystem::path& path, std::string_view text);

// Creates `dir` and its missing parents.
Status create_directories(const std::filesystem::path& dir);

// The system error text of a filesystem error code.
std::string error_text(const std::error_code& error);

}  // namespace corvanta::facilities
