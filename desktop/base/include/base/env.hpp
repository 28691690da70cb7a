#pragma once
// The one place that reads the process environment. Paths and the search
// path are read once, at start, by the path service (base/paths.hpp); the
// few settings read on demand go through here.

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::env {

// The variable's value, nothing when it is not set.
std::optional<std::string> get(std::string_view name);

// The same, but only when the value is valid UTF-8 text.
std::optional<std::string> get_utf8(std::string_view name);

}  // namespace corvanta::env
