#pragma once
// The one pattern form our grants use: "*" matches any run of characters
// (slashes included); every other character matches only itself.

#include <string_view>

namespace corvanta::facilities {

constexpr bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    // Where the last "*" was and how much text it has swallowed so far; on a
    // mismatch it swallows one more character and matching resumes after it.
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace corvanta::facilities
