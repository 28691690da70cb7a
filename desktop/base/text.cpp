/*
 * Turns arbitrary bytes into valid UTF-8, and trims or cuts text without splitting a character.
 * One sequence check serves both the repair and the yes-or-no test, which walk their input from
 * the front by shrinking a view. The Unicode trimming and the tail cut step by whole characters
 * and rely on text that is already valid. What the trimming and cutting functions return points
 * into the caller's text, which must outlive it.
 */
#include "base/text.hpp"

#include <algorithm>

namespace corvanta {

namespace {

// Length of the longest valid UTF-8 sequence at the start of bytes, or 0 when
// the first byte does not begin one. Follows the "maximal subpart" rule, so a
// truncated sequence is replaced by a single U+FFFD, as the WHATWG decoder does.
size_t valid_sequence_length(std::string_view bytes, size_t& invalid_run) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    // Grows with each accepted byte: for E2 82 41 it reaches 2 before 41 fails, so lossy_utf8
    // replaces two bytes with one U+FFFD and goes on at 41.
    invalid_run = 1;
    if (lead < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they end at the final return of 0.
    if (lead >= 0xC2 && lead <= 0xDF)
        need = 1;
    else if (lead == 0xE0) {
        need = 2;
        // E0 followed by 80 to 9F would be an overlong form of a character below U+0800.
        lo = 0xA0;
    } else if (lead == 0xED) {
        need = 2;
        // ED followed by A0 to BF would encode a surrogate, U+D800 to U+DFFF.
        hi = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF)
        need = 2;
    else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead == 0xF4) {
        need = 3;
        // F4 followed by 90 or more would pass U+10FFFF, the last code point.
        hi = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3)
        need = 3;
    else
        return 0;
    for (size_t i = 1; i <= need; ++i) {
        if (i >= bytes.size()) return 0;
        const unsigned char b = byte(i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        invalid_run = i + 1;
    }
    return need + 1;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at `at` in valid UTF-8 and its length.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return ((lead & 0x1F) << 6) | (byte(1) & 0x3F);
    }
    if (lead < 0xF0) {
        length = 3;
        // E3 80 80 gives 3 << 12, which is U+3000, a space that is_white_space accepts.
        return ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    }
    length = 4;
    return ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

// Start of the character that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
    // end must be above 0, or the subtraction wraps; both callers test that first.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    return start;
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

bool is_valid_utf8(std::string_view bytes) {
    // The same decoder as lossy_utf8, so that the two can never disagree.
    while (!bytes.empty()) {
        size_t invalid_run = 1;
        const size_t n = valid_sequence_length(bytes, invalid_run);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// A native path is bytes that need not be UTF-8, so the text may not lead back to the file.
std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Counts code points, not bytes: taking one character of "aé" moves start from 3 to 1. A shorter
// text comes back whole.
std::string_view last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < count && start > 0; ++taken) start = previous_start(text, start);
    return text.substr(start);
}

std::string_view trim_ascii_start(std::string_view text, std::string_view characters) {
    // With nothing else in the text the search gives npos, which min turns into the full length.
    text.remove_prefix(std::min(text.find_first_not_of(characters), text.size()));
    return text;
}

std::string_view trim_ascii_end(std::string_view text, std::string_view characters) {
    const size_t last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim_ascii(std::string_view text, std::string_view characters) {
    return trim_ascii_end(trim_ascii_start(text, characters), characters);
}

}  // namespace corvanta
