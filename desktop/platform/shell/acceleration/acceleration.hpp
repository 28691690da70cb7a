#pragma once
// Whether the web view composites its pages with GL. On a machine without a
// usable GPU, Mesa's software rasteriser does that work on the CPU: the boot
// page's spinner alone then keeps the web process busy at 60 frames a second
// (bench/README.md has the figures), so the shell turns compositing off
// there and leaves the engine's default to machines that have a GPU.
//
// Kept apart from the window so the decision can be checked without a
// display; nothing here includes GTK or WebKit.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::shell::acceleration {

// The engine's policies we use; the names are the engine's own.
enum class Policy { always, never, on_demand };

std::string_view name(Policy policy);
std::optional<Policy> parse(std::string_view text);

// What the machine tells us about the GL renderer the engine would get.
struct RendererFacts {
    // CORVANTA_HARDWARE_ACCELERATION as set, for measuring one policy
    // against another (bench/); not meant for users.
    std::optional<std::string> requested;
    // Mesa told to rasterise in software whatever the hardware.
    bool software_forced = false;
    // A DRM render node we may open whose driver draws on a GPU.
    bool gpu_render_node = false;
};

struct Decision {
    Policy policy;
    std::string reason;  // one line for the log
};

Decision decide(const RendererFacts& facts);

// Where the facts come from; the defaults are the real environment and
// device folders, a test gives its own.
struct Sources {
    std::function<std::optional<std::string>(std::string_view)> getenv;
    std::filesystem::path dev_dri = "/dev/dri";
    std::filesystem::path sys_drm = "/sys/class/drm";
};
Sources system_sources();
RendererFacts read_facts(const Sources& sources);

}  // namespace corvanta::shell::acceleration
