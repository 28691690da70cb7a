#pragma once
// The web context every view shares, with the program's two schemes: the
// compiled-in page and the commands from pages.

#include "confinement.hpp"
#include "host.hpp"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::config {
struct Config;
}
namespace corvanta::assets {
struct AssetSet;
}

namespace corvanta::shell {

struct WebContextOptions {
    std::optional<confinement::WebDataFolders> folders;  // the engine's default folders when absent
    confinement::Decision confinement;
    const assets::AssetSet* assets;  // what the page scheme serves
    Host* host;                      // what the command scheme and a test driver reach
    bool automation;                 // whether a test driver may take a window over
    std::string_view driven_window;  // the label of the window it takes
};

// The context, which lives as long as the process. Made before the first view.
[[nodiscard]] WebKitWebContext* make_web_context(const WebContextOptions& options);

// The address of the program's own page, and whether a request's Origin is it.
[[nodiscard]] std::string page_url(const config::Config& config);
[[nodiscard]] bool is_local_origin(const config::Config& config, std::string_view origin);

// Names `cache` as the folder GLib takes for the user's cache home, for the
// rest of the process, and leaves the environment as it was. Call before
// anything in the process has asked GLib for that folder and while no other
// thread reads the environment.
void narrow_engine_cache_home(const std::filesystem::path& cache);

// The scheme handlers; see ipc.cpp and asset_scheme.cpp. `host` is a Host*,
// `assets` a const AssetSet*.
void serve_ipc(WebKitURISchemeRequest* request, gpointer host);
void serve_asset(WebKitURISchemeRequest* request, gpointer assets);

}  // namespace corvanta::shell
