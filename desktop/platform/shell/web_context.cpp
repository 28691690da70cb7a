// The web context the views share, its two schemes, and the windows created
// in it.

#include "shell_impl.hpp"

#include "corvanta.conf.hpp"
#include "menu.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <format>

namespace corvanta::shell {

namespace {

constexpr std::string_view kAssetScheme = "corvanta-app";
constexpr std::string_view kIpcScheme = "corvanta-ipc";

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer shell) {
    Window* main = static_cast<Shell*>(shell)->find_window("main");
    return main ? main->webview() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "corvanta-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session lives as long as the driver does; so does the shell.
    connect_signal(session, "create-web-view", on_automation_create_web_view, shell);
}

// The framed interface keeps its cookies, local storage and IndexedDB in the
// engine's website data. Left to itself the engine names those folders after
// GTK's program name, so any change of that name would make them look lost;
// here they are named by the application identifier.
WebKitWebContext* make_web_context(const std::optional<confinement::WebDataFolders>& folders) {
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

void Shell::register_schemes() {
    web_context_ = make_web_context(confinement::web_data_folders(paths_, context_.config->identifier));
    // Set before the first view, so that every web process starts confined
    // or none does.
    const confinement::Decision confined = confinement_.get();
    webkit_web_context_set_sandbox_enabled(web_context_, confined.confined);
    if (!confined.confined)
        log_line(
            std::format("Web content runs unconfined, with this program's access to the user's files, "
                        "because {}",
                        confined.reason));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (std::string_view scheme : {kAssetScheme, kIpcScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
    }
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme.data(), serve_asset, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, kIpcScheme.data(), serve_ipc, this, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        signals_.connect(web_context_, "automation-started", on_automation_started, this);
    }
}

Window& Shell::create_window(const config::WindowConfig& settings) {
    GtkWidget* menu_bar = nullptr;
    if (menu_) {
        menu_bar = create_menu_bar(*menu_, [this, label = std::string(settings.label)](const MenuItem& item) {
            activate_menu_item(label, item);
        });
    }
    auto window = std::make_unique<Window>(
        settings, Window::Options{
                      .web_context = web_context_,
                      .bridge_script = std::format("{}({});", kBridgeScript, to_text(std::string(settings.label))),
                      .automation = automation_,
                      .on_destroyed = [this](Window& closed) { on_window_destroyed(closed); },
                      .menu_bar = menu_bar,
                  });
    Window& created = *windows_.emplace_back(std::move(window));
    created.load(context_.config->dev_url ? std::string(*context_.config->dev_url)
                                          : std::format("{}://localhost/", kAssetScheme));
    return created;
}

void Shell::on_window_destroyed(Window& window) {
    std::erase_if(windows_, [&window](const auto& owned) { return owned.get() == &window; });
    // Closing the last window ends the application.
    if (windows_.empty()) request_exit();
}

Window* Shell::find_window(std::string_view label) {
    for (auto& window : windows_) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

Window* Shell::find_window(WebKitWebView* webview) {
    for (auto& window : windows_) {
        if (window->webview() == webview) return window.get();
    }
    return nullptr;
}

bool Shell::is_local_origin(std::string_view origin) const {
    if (origin == std::format("{}://localhost", kAssetScheme)) return true;
    // A development build's page comes from the development server instead.
    if (const auto& dev = context_.config->dev_url) {
        std::string_view url = *dev;
        if (url.ends_with('/')) url.remove_suffix(1);
        return origin == url;
    }
    return false;
}

}  // namespace corvanta::shell
