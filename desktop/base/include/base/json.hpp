#pragma once
// The one JSON type of the program. Objects keep their keys in insertion
// order, because some records the page reads (the server status) promise a
// fixed key order.

#include <nlohmann/json.hpp>

namespace corvanta {

using Json = nlohmann::ordered_json;

// Compact text of `value`. Invalid UTF-8 in any string (a path, a name a page
// sent) becomes U+FFFD instead of throwing, so serialising never fails.
inline std::string to_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvanta
