#include "facilities/deep_link.hpp"

#include <glib.h>

#include <algorithm>

namespace corvanta::deep_link {

std::optional<std::string> link_from_arguments(std::span<const std::string> args,
                                               std::span<const std::string> schemes) {
    // Anything more than a single link is some other use of the command line.
    if (args.size() != 2) return std::nullopt;
    const std::string& text = args[1];
    if (text.size() > kMaxLinkBytes) return std::nullopt;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return std::nullopt;
    // GLib hands the scheme back in lower case, whatever case it was written in.
    const std::string scheme = g_uri_get_scheme(uri);
    g_uri_unref(uri);
    const bool ours = std::ranges::any_of(
        schemes, [&](const std::string& wanted) { return g_ascii_strcasecmp(wanted.c_str(), scheme.c_str()) == 0; });
    if (!ours) return std::nullopt;
    return text;
}

std::optional<std::vector<std::string>> CurrentLinks::get() const {
    std::lock_guard lock(mutex_);
    return links_;
}

void CurrentLinks::replace(std::vector<std::string> links) {
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
}

}  // namespace corvanta::deep_link
