#pragma once
// The one JSON type of the program. Objects keep their keys in insertion
// order, because some records the page reads (the server status) promise a
// fixed key order.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace corvanta {

using Json = nlohmann::ordered_json;

// Compact text of `value`. Invalid UTF-8 in any string (a path, a name a page
// sent) becomes U+FFFD instead of throwing, so serialising never fails.
inline std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Deeper than any document the program reads. The parser itself copes with
// any depth, but copying and destroying a value recurses once per level, so
// a hostile document nested a hundred thousand deep would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether the arrays and objects of JSON text nest deeper than `limit`,
// counted without parsing (brackets inside strings do not count).
inline bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace corvanta
