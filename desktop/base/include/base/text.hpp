#pragma once
// UTF-8 and the few text helpers the program shares. Everything that counts
// or trims characters works on Unicode scalar values, never on bytes, so a
// multi-byte character is neither split nor counted twice.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A path as text for the page or a URL, decoded lossily like lossy_utf8.
std::string path_to_text(const std::filesystem::path& path);

// The text without Unicode white space (the White_Space property) at either
// end. The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The last `count` characters of valid UTF-8 text (all of it when shorter).
std::string_view last_characters(std::string_view text, std::size_t count);

// What isspace() accepts in the C locale.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

// The text without any of the ASCII `characters` at both ends, at its start
// or at its end.
std::string_view trim_ascii(std::string_view text, std::string_view characters = kAsciiWhitespace);
std::string_view trim_ascii_start(std::string_view text, std::string_view characters = kAsciiWhitespace);
std::string_view trim_ascii_end(std::string_view text, std::string_view characters = kAsciiWhitespace);

// Raw bytes seen as text, without a copy.
inline std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace corvanta
