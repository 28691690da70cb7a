// The command surface as the program assembles it, held against the grants:
// every command the main window's capability grants by name is served, and
// nothing is served that is not granted.

#include "corvanta.conf.hpp"
#include "facilities/acl.hpp"
#include "program/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

namespace corvanta {
namespace {

// A capability grants commands two ways: by naming a command's own
// permission ("core:window:allow-close") or one of the application's, or by
// taking a facility's "default" set whole. A set taken whole is that
// facility's own list and holds commands our page never calls; nothing serves
// those, so the page is told "Command … not found". A command granted by name
// is a choice of ours, and something must serve it.
std::set<std::string, std::less<>> granted_by_name() {
    const auto read = [](const std::string& path) { return Json::parse(std::ifstream(path)); };
    const Json capability = read(CORVANTA_CAPABILITIES_DIR "/main.json");
    const Json application = read(CORVANTA_PERMISSIONS_DIR "/application.json");
    const Json catalogues = read(CORVANTA_PERMISSIONS_DIR "/facility-defaults.json").at("catalogues");
    std::set<std::string, std::less<>> named;
    for (const std::string id : capability.at("permissions")) {
        for (const Json& permission : application.at("permissions"))
            if (permission.at("identifier") == id)
                for (std::string command : permission.at("commands").at("allow")) named.insert(std::move(command));
        // "catalogue:allow-command", the command's "_" written as "-".
        const std::size_t colon = id.rfind(':');
        if (colon == std::string::npos || !catalogues.contains(id.substr(0, colon))) continue;
        const std::string catalogue = id.substr(0, colon);
        const std::string facility = catalogue.starts_with("core:") ? catalogue.substr(5) : catalogue;
        for (const std::string command : catalogues.at(catalogue).value("commands", Json::array())) {
            std::string dashed = command;
            std::ranges::replace(dashed, '_', '-');
            if (id.substr(colon + 1) == "allow-" + dashed) named.insert("plugin:" + facility + "|" + command);
        }
    }
    return named;
}

TEST(CommandSurface, ServesEveryCommandGrantedByNameAndNothingUngranted) {
    ProgramState state;
    const std::vector<std::string> served_list = assemble(state, {.config = &config::kConfig}).served_commands();
    const std::set<std::string, std::less<>> served(served_list.begin(), served_list.end());
    const auto granted = acl::granted_commands();
    const auto is_granted = [&](std::string_view name) { return std::ranges::binary_search(granted, name); };

    const auto named = granted_by_name();
    // The capability names the program's own five commands and the window
    // requests of the title bar; reading none would check nothing.
    EXPECT_TRUE(named.contains("start_corvanta_sidecar"));
    EXPECT_TRUE(named.contains("plugin:window|toggle_maximize"));
    for (const std::string& name : named) {
        EXPECT_TRUE(is_granted(name)) << name << " is named in the capability but missing from the grant table";
        EXPECT_TRUE(served.contains(name)) << name << " is granted by name, but nothing serves it";
    }
    // Serving an ungranted command would be dead code: the check refuses it
    // first. The channel fetch is the shell's plumbing and needs no grant.
    for (const std::string& name : served) {
        if (name == acl::kChannelFetchCommand) continue;
        EXPECT_TRUE(is_granted(name)) << name << " is served but not granted";
    }
}

}  // namespace
}  // namespace corvanta
