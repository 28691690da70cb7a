#pragma once
// The configuration record: everything in it is fixed when the program is
// built and never changes while it runs. Its values are generated into one
// source file (corvanta.conf.cpp.in), so a build folder that changes a setting
// compiles that file again and nothing else.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::config {

// A build stamp as a build names itself: twelve digits, YYYYMMDDhhmm.
constexpr bool is_build_stamp(std::string_view text) {
    return text.size() == 12 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width, height;
    int min_width, min_height;
    bool resizable, maximizable, minimizable, closable;
    bool decorations;
    bool visible, focus;
};

struct Config {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view publisher;
    // Empty when the build sets none.
    std::string_view copyright;
    std::string_view build_stamp;
    WindowConfig main_window;
    // Development builds load the page from a local development server.
    std::optional<std::string_view> dev_url;
    std::string_view updater_endpoint;
    std::string_view updater_pubkey;
    std::string_view package_kind;
    // The updater installs only this package, built for this architecture
    // (in the package kind's naming) or for every one.
    std::string_view package_name;
    std::string_view package_architecture;
    // The largest update file the updater downloads.
    std::uint64_t update_max_bytes;
    std::string_view deep_link_scheme;
};

// Constant-initialised, so it may be read during any static initialisation.
extern const Config kConfig;

}  // namespace corvanta::config
