/*
 * Looks up environment variables and hands back owned copies, the UTF-8 variant filtering the
 * plain lookup.
 */
#include "base/env.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace corvanta::env {

std::optional<std::string> get(std::string_view name) {
    // A string_view may lack the terminating null that getenv needs.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> get_utf8(std::string_view name) {
    auto value = get(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace corvanta::env
