#include "acceleration.hpp"

#include "base/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace corvanta::shell::acceleration {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Mesa reads its switches as booleans in these spellings; anything else
// leaves its default (hardware when there is any).
bool mesa_true(std::string_view value) {
    const std::string v = lower(value);
    return v == "1" || v == "true" || v == "yes" || v == "y";
}

// Mesa's software rasterisers, by the names GALLIUM_DRIVER takes.
bool software_gallium(std::string_view value) {
    const std::string v = lower(value);
    return v == "llvmpipe" || v == "softpipe";
}

// A render node of these drivers exists without any GPU behind it.
bool draws_on_gpu(std::string_view driver) { return driver != "vgem"; }

std::string driver_of(const std::filesystem::path& sys_drm, const std::string& node) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(sys_drm / node / "device" / "driver", error);
    return error ? std::string() : target.filename().string();
}

}  // namespace

std::string_view name(Policy policy) {
    switch (policy) {
        case Policy::always: return "always";
        case Policy::never: return "never";
        case Policy::on_demand: return "on-demand";
    }
    return "always";
}

std::optional<Policy> parse(std::string_view text) {
    for (Policy policy : {Policy::always, Policy::never, Policy::on_demand}) {
        if (text == name(policy)) return policy;
    }
    return std::nullopt;
}

Decision decide(const RendererFacts& facts) {
    std::string ignored;
    if (facts.requested) {
        if (auto policy = parse(*facts.requested)) {
            return {*policy, "requested by CORVANTA_HARDWARE_ACCELERATION"};
        }
        ignored = "CORVANTA_HARDWARE_ACCELERATION=" + *facts.requested + " is not always, never or on-demand; ";
    }
    if (facts.software_forced) return {Policy::never, ignored + "Mesa is told to render in software"};
    if (!facts.gpu_render_node) return {Policy::never, ignored + "no GPU render node, so GL would be software"};
    return {Policy::always, ignored + "a GPU render node is there"};
}

Sources system_sources() {
    return Sources{.getenv = [](std::string_view name) { return env::get(name); }};
}

RendererFacts read_facts(const Sources& sources) {
    RendererFacts facts;
    facts.requested = sources.getenv("CORVANTA_HARDWARE_ACCELERATION");
    const auto forced = sources.getenv("LIBGL_ALWAYS_SOFTWARE");
    const auto gallium = sources.getenv("GALLIUM_DRIVER");
    facts.software_forced = (forced && mesa_true(*forced)) || (gallium && software_gallium(*gallium));

    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sources.dev_dri, error)) {
        const std::string node = entry.path().filename().string();
        if (!node.starts_with("renderD")) continue;
        // Mesa passes over a node it may not open (a user outside the
        // render group), so such a node gives no acceleration either.
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        ::close(fd);
        if (draws_on_gpu(driver_of(sources.sys_drm, node))) {
            facts.gpu_render_node = true;
            break;
        }
    }
    return facts;
}

}  // namespace corvanta::shell::acceleration
