// The web context the views share and its two schemes.

#include "web_context.hpp"

#include "corvanta.conf.hpp"
#include "gobject/ownership.hpp"
#include "window.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <format>
#include <memory>
#include <string>

namespace corvanta::shell {

namespace {

constexpr std::string_view kAssetScheme = "corvanta-app";
constexpr std::string_view kIpcScheme = "corvanta-ipc";

// The window a test driver's session takes over, in the shell that holds it.
struct DrivenWindow {
    Host* host;
    std::string label;
};

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer driven) {
    const auto* target = static_cast<const DrivenWindow*>(driven);
    Window* window = target->host->find_window(target->label);
    return window ? window->webview() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer driven) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "corvanta-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session lives as long as the driver does; the target as long as
    // the context, which is the whole process.
    connect_signal(session, "create-web-view", on_automation_create_web_view, driven);
}

// The framed interface keeps its cookies, local storage and IndexedDB in the
// engine's website data. Left to itself the engine names those folders after
// GTK's program name, so any change of that name would make them look lost;
// here they are named by the application identifier.
WebKitWebContext* new_web_context(const std::optional<confinement::WebDataFolders>& folders) {
    if (!folders) return webkit_web_context_new();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

}  // namespace

// The engine binds the user's cache home into every confined web process,
// whole and writable: the folder GLib names, which it reads from
// XDG_CACHE_HOME once, on first use, and keeps. That folder holds every other
// program's caches. So for that first read XDG_CACHE_HOME names our own
// cache folder, and the web processes see only it; the environment that the
// program's children inherit is put back as it was. Mesa and fontconfig read
// the variable themselves and keep the user's folder.
void narrow_engine_cache_home(const std::filesystem::path& cache) {
    const std::optional<std::string> saved = env::get("XDG_CACHE_HOME");
    g_setenv("XDG_CACHE_HOME", cache.c_str(), TRUE);
    const std::filesystem::path taken = g_get_user_cache_dir();
    if (saved)
        g_setenv("XDG_CACHE_HOME", saved->c_str(), TRUE);
    else
        g_unsetenv("XDG_CACHE_HOME");
    if (taken != cache)
        log_line(
            std::format("The web content can see all of {}: it was taken as the cache folder before the "
                        "program could name its own",
                        lossy_utf8(taken.string())));
}

WebKitWebContext* make_web_context(const WebContextOptions& options) {
    WebKitWebContext* context = new_web_context(options.folders);
    // Set before the first view, so that every web process starts confined
    // or none does.
    webkit_web_context_set_sandbox_enabled(context, options.confinement.confined);
    if (!options.confinement.confined)
        log_line(
            std::format("Web content runs unconfined, with this program's access to the user's files, "
                        "because {}",
                        options.confinement.reason));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (std::string_view scheme : {kAssetScheme, kIpcScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
    }
    webkit_web_context_register_uri_scheme(context, kAssetScheme.data(), serve_asset,
                                           const_cast<assets::AssetSet*>(options.assets), nullptr);
    webkit_web_context_register_uri_scheme(context, kIpcScheme.data(), serve_ipc, options.host, nullptr);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        connect_signal(context, "automation-started", on_automation_started,
                       std::make_unique<DrivenWindow>(options.host, std::string(options.driven_window)));
    }
    return context;
}

std::string page_url(const config::Config& config) {
    return config.dev_url ? std::string(*config.dev_url) : std::format("{}://localhost/", kAssetScheme);
}

bool is_local_origin(const config::Config& config, std::string_view origin) {
    if (origin == std::format("{}://localhost", kAssetScheme)) return true;
    // A development build's page comes from the development server instead.
    if (const auto& dev = config.dev_url) {
        std::string_view url = *dev;
        if (url.ends_with('/')) url.remove_suffix(1);
        return origin == url;
    }
    return false;
}

}  // namespace corvanta::shell
