#pragma once
// UTF-8 helpers the supervisor needs for environment values and log tails.
// They work on Unicode scalar values, never on bytes, so a multi-byte
// character is neither split nor counted twice.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::sidecar {

bool is_valid_utf8(std::string_view bytes);

// The whole file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The text without Unicode white space (the White_Space property) at either
// end. The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The last `count` characters of valid UTF-8 text (all of it when shorter).
std::string_view last_characters(std::string_view text, std::size_t count);

}  // namespace corvanta::sidecar
