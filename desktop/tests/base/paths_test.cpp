/*
 * Resolves paths from a made-up environment held in a map, so most cases leave the real one alone.
 * The exceptions are a missing or empty HOME, which falls back to the password database, and the
 * last test, which goes through the process-wide discovery and changes the real PATH.
 */
#include "base/paths.hpp"
#include "test/support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvanta::shell {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// Tells a variable that is missing (no value) from one set to nothing (an empty string), since the
// cases below cover both. The lookup refers to the caller's map, which only has to live until this
// call's result has been used.
PathService resolve_in(const Env& env, std::optional<fs::path> executable = std::nullopt) {
    const auto variables = [&env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    return PathService::resolve(variables, std::move(executable));
}

TEST(PathService, XdgHomesFollowTheBaseDirectoryRules) {
    struct Case {
        const char* name;
        Env env;
        std::optional<fs::path> data_home, cache_home;
    };
    // Only an absolute value replaces the default below HOME: "/srv/data" is taken as it stands,
    // while "data" and "" both give "/home/u/.local/share".
    const Case cases[] = {
        {"absolute values",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/srv/data"}, {"XDG_CACHE_HOME", "/srv/cache"}},
         "/srv/data",
         "/srv/cache"},
        {"relative values are ignored",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "c"}},
         "/home/u/.local/share",
         "/home/u/.cache"},
        {"empty values are ignored",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}},
         "/home/u/.local/share",
         "/home/u/.cache"},
        {"unset", {{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.cache"},
    };
    for (const auto& c : cases) {
        const PathService paths = resolve_in(c.env);
        EXPECT_EQ(paths.data_home(), c.data_home) << c.name;
        EXPECT_EQ(paths.cache_home(), c.cache_home) << c.name;
    }
    EXPECT_EQ(PathService().data_home(), std::nullopt) << "no home and no variable";
    EXPECT_EQ(PathService().cache_home(), std::nullopt) << "no home and no variable";
}

TEST(PathService, ProgramIsTheAppImageWhenThereIsOne) {
    // An AppImage runs from a temporary mount that goes away with it, so the program to start
    // again is the image file, while the executable remains the mounted one.
    const fs::path exe = "/tmp/.mount_corvanta/usr/bin/corvanta-desktop";
    const PathService from_image = resolve_in({{"HOME", "/h"}, {"APPIMAGE", "/home/u/Corvanta.AppImage"}}, exe);
    EXPECT_EQ(from_image.program(), "/home/u/Corvanta.AppImage");
    EXPECT_EQ(from_image.executable(), exe);
    EXPECT_EQ(from_image.appimage(), "/home/u/Corvanta.AppImage");

    // An empty APPIMAGE counts as none, and the program is then the executable itself.
    const PathService installed = resolve_in({{"HOME", "/h"}, {"APPIMAGE", ""}}, exe);
    EXPECT_EQ(installed.program(), exe);
    EXPECT_EQ(installed.appimage(), std::nullopt);

    // With neither an image nor an executable there is nothing to name.
    EXPECT_EQ(resolve_in({{"HOME", "/h"}}).program(), std::nullopt);
}

TEST(PathService, SearchPathAndHome) {
    EXPECT_EQ(resolve_in({{"HOME", "/h"}, {"PATH", "/opt/bin:/bin"}}).search_path(), "/opt/bin:/bin");
    // An empty PATH gets the same default as a missing one.
    EXPECT_EQ(resolve_in({{"HOME", "/h"}, {"PATH", ""}}).search_path(), kDefaultSearchPath);
    EXPECT_EQ(resolve_in({{"HOME", "/h"}}).search_path(), kDefaultSearchPath);
    EXPECT_EQ(resolve_in({{"HOME", "/home/u"}}).home_dir(), "/home/u");
    // Without HOME the password database answers; it always knows our user here.
    EXPECT_TRUE(resolve_in({}).home_dir().has_value());
    EXPECT_TRUE(resolve_in({{"HOME", ""}}).home_dir().has_value());
}

TEST(PathService, ResourcesLieBesideOrBelowTheExecutable) {
    struct Case {
        fs::path executable, resources;
    };
    // An executable in a "bin" folder has its resources in the neighbouring "lib", under the
    // program's name; one anywhere else, as in a build folder, has them right beside it.
    const Case cases[] = {
        {"/usr/bin/corvanta-desktop", "/usr/lib/corvanta-desktop"},
        {"/usr/local/bin/corvanta-desktop", "/usr/local/lib/corvanta-desktop"},
        {"/home/dev/corvanta/build/corvanta-desktop", "/home/dev/corvanta/build"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_in({{"HOME", "/h"}}, c.executable).resource_dir(), c.resources);
    EXPECT_EQ(resolve_in({{"HOME", "/h"}}).resource_dir(), std::nullopt);
}

TEST(PathService, DiscoverKeepsWhatItFoundFirst) {
    const PathService first = PathService::discover();
    EXPECT_EQ(first.executable(), current_executable());
    // PATH must change after the first discovery, and to a different value, or the comparison
    // below would hold even if nothing were kept.
    const corvanta::testing::ScopedEnv changed("PATH", first.search_path() + ":/changed");
    EXPECT_EQ(PathService::discover().search_path(), first.search_path());
}

}  // namespace
}  // namespace corvanta::shell
