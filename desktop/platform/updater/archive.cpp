// Reading update files without touching any: the gzip-compressed tar that
// may carry an AppImage, and the Debian package's first member. Everything
// here works on bytes in memory, so the fuzz target links it alone.

#include "updater/archive.hpp"

#include "base/text.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace corvanta::updater {

namespace {

// Inflates a gzip stream whole, a chunk at a time: the output grows as a
// vector does, and is never zero-filled ahead of what zlib writes.
std::optional<std::vector<unsigned char>> gunzip(std::span<const unsigned char> bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::vector<unsigned char> out;
    stream.next_in = const_cast<unsigned char*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::array<unsigned char, 16 * 1024> chunk;
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        code = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    }
    inflateEnd(&stream);
    if (code != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> tar_octal(std::string_view field) {
    std::uint64_t value = 0;
    bool any = false;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    return value;
}

std::string tar_string(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The first regular file in a tar archive whose name ends in ".AppImage".
std::optional<std::span<const unsigned char>> find_appimage_in_tar(std::span<const unsigned char> tar) {
    constexpr size_t kBlock = 512;
    std::optional<std::string> long_name;
    size_t offset = 0;
    while (offset + kBlock <= tar.size()) {
        const std::string_view header = as_text(tar.subspan(offset, kBlock));
        if (std::ranges::all_of(header, [](char c) { return c == '\0'; })) break;
        const auto size = tar_octal(header.substr(124, 12));
        if (!size || *size > tar.size() - offset - kBlock) return std::nullopt;
        const char type = header[156];
        const auto data = tar.subspan(offset + kBlock, *size);

        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            long_name.reset();
        } else {
            name = tar_string(header.substr(0, 100));
            const std::string prefix = tar_string(header.substr(345, 155));
            if (header.substr(257, 5) == "ustar" && !prefix.empty()) name = prefix + "/" + name;
        }

        if (type == 'L') {
            // A GNU long name applies to the entry that follows.
            long_name = tar_string(as_text(data));
        } else if ((type == '0' || type == '\0') && name.ends_with(".AppImage")) {
            return data;
        }
        offset += kBlock + (*size + kBlock - 1) / kBlock * kBlock;
    }
    return std::nullopt;
}

}  // namespace

Result<std::span<const unsigned char>> appimage_in_update(std::span<const unsigned char> bytes,
                                                          std::vector<unsigned char>& unpacked) {
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) return bytes;
    auto inflated = gunzip(bytes);
    if (!inflated) return fail(std::string(kInvalidFormat));
    unpacked = std::move(*inflated);
    const auto found = find_appimage_in_tar(unpacked);
    if (!found) return fail("the update archive holds no AppImage");
    return *found;
}

bool is_deb_package(std::span<const unsigned char> bytes) {
    const std::string_view text = as_text(bytes);
    // The global header, then the first member's 60-byte header whose name
    // field is padded with spaces (and may end in "/" in the GNU variant).
    if (!text.starts_with("!<arch>\n") || text.size() < 8 + 60) return false;
    std::string_view name = trim_ascii_end(text.substr(8, 16), " ");
    if (name.ends_with('/')) name.remove_suffix(1);
    return name == "debian-binary";
}

}  // namespace corvanta::updater
