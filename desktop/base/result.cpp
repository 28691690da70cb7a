#include "base/result.hpp"

#include <cstring>
#include <format>

namespace corvanta {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return std::format("{} (os error {})", description, errnum);
}

namespace {

// Length of the longest valid UTF-8 sequence at the start of bytes, or 0 when
// the first byte does not begin one. Follows the "maximal subpart" rule, so a
// truncated sequence is replaced by a single U+FFFD, as the WHATWG decoder does.
size_t valid_sequence_length(std::string_view bytes, size_t& invalid_run) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    invalid_run = 1;
    if (lead < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead == 0xE0) { need = 2; lo = 0xA0; }
    else if (lead == 0xED) { need = 2; hi = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) need = 2;
    else if (lead == 0xF0) { need = 3; lo = 0x90; }
    else if (lead == 0xF4) { need = 3; hi = 0x8F; }
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
    else return 0;
    for (size_t i = 1; i <= need; ++i) {
        if (i >= bytes.size()) return 0;
        const unsigned char b = byte(i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        invalid_run = i + 1;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t invalid_run = 1;
        const size_t n = valid_sequence_length(bytes, invalid_run);
        if (n > 0) {
            text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            text.append("\xEF\xBF\xBD");
            bytes.remove_prefix(std::min(invalid_run, bytes.size()));
        }
    }
    return text;
}

std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace corvanta
