#include "facilities/opener.hpp"

#include "facilities/acl_table.hpp"
#include "facilities/glob.hpp"
#include "gobject/ownership.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string>

namespace corvanta::opener {

namespace {

constexpr std::string_view kFacility = "opener";

bool matches(std::string_view url, bool allow) {
    for (const auto& entry : acl::table::scope()) {
        if (entry.facility == kFacility && entry.allow == allow && facilities::glob_match(entry.url, url)) return true;
    }
    return false;
}

// Launches through GIO, which resolves the handler from the user's and the
// system's MIME defaults and spawns it without our descriptors.
Status launch_with_desktop(std::string_view url, std::optional<std::string_view> with) {
    const std::string uri(url);
    GError* error = nullptr;
    if (!with) {
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_message(error));
        return {};
    }
    // A named application is looked up among installed desktop entries only,
    // so a page cannot make us run an arbitrary program.
    std::string id(*with);
    auto app = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new(id.c_str()));
    if (!app && !id.ends_with(".desktop"))
        app = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new((id + ".desktop").c_str()));
    if (!app) return fail("No installed application named " + std::string(*with));
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    if (!g_app_info_launch_uris(G_APP_INFO(app.get()), &uris, nullptr, &error)) return fail(take_message(error));
    return {};
}

}  // namespace

Status check_scope(std::string_view url, std::optional<std::string_view> with) {
    if (matches(url, true) && !matches(url, false)) return {};
    std::string text = "Not allowed to open url " + std::string(url);
    if (with) text += " with " + std::string(*with);
    return fail(std::move(text));
}

Status open_url(std::string_view url, std::optional<std::string_view> with, const Launcher& launch) {
    CORVANTA_TRY(check_scope(url, with));
    return launch(url, with);
}

Status open_url(std::string_view url, std::optional<std::string_view> with) {
    return open_url(url, with, launch_with_desktop);
}

}  // namespace corvanta::opener
