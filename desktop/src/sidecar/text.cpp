/*
 * Takes a file's bytes in binary mode, with no newline translation, and hands them on only if they
 * pass the UTF-8 check.
 */
#include "text.hpp"

#include "base/text.hpp"

#include <fstream>
#include <iterator>

namespace corvanta::sidecar {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad() || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace corvanta::sidecar
