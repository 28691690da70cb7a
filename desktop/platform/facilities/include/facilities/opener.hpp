#pragma once
// The URL opener: opens addresses with the user's default application, but
// only addresses inside the scope granted at build time ("mailto:*",
// "tel:*", "http://*" and "https://*").

#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace corvanta::opener {

// Success when `url` matches an allowed pattern and no denied one; otherwise
// "Not allowed to open url {url}" followed by " with {with}" when an
// application was named.
[[nodiscard]] Status check_scope(std::string_view url, std::optional<std::string_view> with);

// Checks the scope, then opens `url` with the desktop's default handler for
// it, or with the installed application whose desktop file id is `with`
// (such as "firefox" or "firefox.desktop"). The launched program inherits
// none of our descriptors.
[[nodiscard]] Status open_url(std::string_view url, std::optional<std::string_view> with);

// The same with the launch step supplied by the caller, so the scope check
// can be exercised without starting anything.
using Launcher = std::function<Status(std::string_view url, std::optional<std::string_view> with)>;
[[nodiscard]] Status open_url(std::string_view url, std::optional<std::string_view> with, const Launcher& launch);

}  // namespace corvanta::opener
