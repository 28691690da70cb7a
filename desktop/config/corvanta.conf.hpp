#pragma once
// The configuration record: everything in it is fixed when the program is
// built and never changes while it runs. Its values are generated into one
// source file (corvanta.conf.cpp.in), so a build folder that changes a setting
// compiles that file again and nothing else.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace corvanta::config {

// A build stamp: a version's build metadata read as an unsigned 64-bit decimal
// number, which orders the builds of one version. Nothing when the text is
// empty, holds anything but digits, or does not fit.
constexpr std::optional<std::uint64_t> read_build_stamp(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A build stamp as a build writes it (and the About box shows it): twelve
// digits, its date and time as YYYYMMDDhhmm.
constexpr bool is_build_stamp(std::string_view text) { return text.size() == 12 && read_build_stamp(text); }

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
