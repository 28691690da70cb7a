#pragma once
// The "value or error text" every fallible operation returns, and the two
// text conversions that errors and paths share across the program.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

// An error text is meant for the user and passes through every layer unchanged.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The error of the first failed result among several, checked in order:
// for operations that gather all their inputs before acting.
template <class... Results>
std::optional<std::string> first_error(const Results&... results) {
    std::optional<std::string> error;
    ((error || results ? void() : void(error = results.error())), ...);
    return error;
}

// "{description} (os error {errnum})", the one spelling of a system error.
std::string os_error_text(int errnum);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for the page or a URL, decoded lossily like lossy_utf8.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace corvanta
