/*
 * Checks when web content may run confined and which folders it then uses. `decide` needs the
 * engine's two helpers to be executable, a `bwrap` on the search path whose trial run succeeds,
 * and web data folders that exist or can be made; otherwise its reason names what stood in the
 * way. The fixture uses tiny shell scripts in a temporary folder as the programs, so results don't
 * depend on what the machine has installed or permits.
 */
#include "confinement.hpp"
#include "test/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <format>

namespace corvanta::shell::confinement {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The engine's two helpers and a bwrap on a search path of the test's own.
class Confinement : public ::testing::Test {
protected:
    // Both helpers start out present and executable, so a test breaks just the condition it is
    // about. The search path's own `bwrap` is left out on purpose: without `place_bwrap` the
    // decision is unconfined.
    Confinement() {
        corvanta::testing::write_file(engine_dir() / "bwrap", "#!/bin/sh\n", fs::perms(0755));
        corvanta::testing::write_file(engine_dir() / "xdg-dbus-proxy", "#!/bin/sh\n", fs::perms(0755));
    }
    // The script's body plays the outcome of the probe through its exit code, its stderr or a
    // signal to itself.
    void place_bwrap(std::string_view script) {
        corvanta::testing::write_file(search_dir() / "bwrap", std::string("#!/bin/sh\n") + std::string(script),
                                      fs::perms(0755));
    }
    Decision decide_here() {
        // No engine folders are given here, so the folder step cannot affect these decisions.
        return decide({.engine_bubblewrap = engine_dir() / "bwrap",
                       .engine_dbus_proxy = engine_dir() / "xdg-dbus-proxy",
                       .search_path = search_dir().string()});
    }
    fs::path engine_dir() const { return dir_.path() / "engine"; }
    fs::path search_dir() const { return dir_.path() / "bin"; }
    corvanta::testing::TempDir dir_;
};

TEST_F(Confinement, ConfinedOnlyWhenTheProbeRunsClean) {
    struct Case {
        const char* what;
        const char* script;  // nullptr: no bwrap on the search path
        bool confined;
        const char* reason;
    };
    const Case cases[] = {
        {"the probe succeeds", "exit 0\n", true, ""},
        {"namespaces refused: bwrap's own first line",
         "echo 'bwrap: No permissions to create a new namespace' >&2\necho 'more detail' >&2\nexit 1\n", false,
         "bubblewrap cannot create its namespaces here (bwrap: No permissions to create a new namespace)"},
        {"a silent failure names the exit", "exit 3\n", false,
         "bubblewrap cannot create its namespaces here (exit status: 3)"},
        {"killed by a signal", "kill -KILL $$\n", false, "bubblewrap cannot create its namespaces here (signal: 9"},
        {"no bwrap to ask", nullptr, false, "no bwrap on the search path"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's script. For the case without one, the search path then names
        // a folder that does not exist.
        fs::remove_all(search_dir());
        if (c.script) place_bwrap(c.script);
        const Decision decision = decide_here();
        EXPECT_EQ(decision.confined, c.confined) << c.what;
        // A confined decision must carry no reason at all. The others are matched by substring,
        // since the signal case spells out only the start of its text, up to "signal: 9".
        if (c.confined)
            EXPECT_EQ(decision.reason, "") << c.what;
        else
            EXPECT_THAT(decision.reason, HasSubstr(c.reason)) << c.what;
    }
}

TEST_F(Confinement, TheEngineHelpersMustBeWhereTheEngineRunsThem) {
    place_bwrap("exit 0\n");
    for (const auto& [helper, package] : {std::pair{"bwrap", "bubblewrap"}, {"xdg-dbus-proxy", "xdg-dbus-proxy"}}) {
        const fs::path path = engine_dir() / helper;
        // The file stays in place and loses only its execute bits, yet it must be reported as
        // missing: a helper that cannot be run is as good as absent.
        fs::permissions(path, fs::perms(0644));
        const Decision decision = decide_here();
        EXPECT_FALSE(decision.confined) << helper;
        EXPECT_EQ(decision.reason, std::format("{} is missing (the {} package)", path.string(), package));
        // Restored so that the next round has one broken helper, not two, and so that the last
        // check can expect confinement again.
        fs::permissions(path, fs::perms(0755));
    }
    EXPECT_TRUE(decide_here().confined);
}

TEST_F(Confinement, TheWebDataFoldersAreMadeForTheUserAloneOrTheContentRunsUnconfined) {
    place_bwrap("exit 0\n");
    const fs::path made = dir_.path() / "cache" / "app.example.test";
    const fs::path existing = dir_.path() / "data" / "app.example.test";
    fs::create_directories(existing);
    // Set explicitly because the mode from `create_directories` depends on the umask, and the
    // later check needs a known value that differs from 0700.
    fs::permissions(existing, fs::perms(0755));
    Sources sources{.engine_bubblewrap = engine_dir() / "bwrap",
                    .engine_dbus_proxy = engine_dir() / "xdg-dbus-proxy",
                    .search_path = search_dir().string(),
                    .engine_folders = {existing, made}};
    // The parent `cache` does not exist yet either, so making this folder means making its parent
    // too.
    EXPECT_TRUE(decide(sources).confined);
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700)) << "a new folder";
    EXPECT_EQ(fs::status(existing).permissions(), fs::perms(0755)) << "a folder the user has is left as it is";

    // A file where a parent folder should be: no web process could start.
    corvanta::testing::write_file(dir_.path() / "blocked", "", fs::perms(0644));
    // Creating a folder below a regular file fails for root as well, which a folder with its
    // permissions removed would not ensure.
    sources.engine_folders = {dir_.path() / "blocked" / "app.example.test"};
    const Decision decision = decide(sources);
    EXPECT_FALSE(decision.confined);
    EXPECT_THAT(decision.reason,
                HasSubstr(std::format("the web data folder {} cannot be made (", sources.engine_folders[0].string())));
}

TEST(WebDataFolders, NamedByTheIdentifierUnderTheXdgHomes) {
    using Folders = std::optional<WebDataFolders>;
    // Turns the lookup's result into a plain optional, so that finding no folders can be compared
    // like any other outcome.
    const auto folders = [](Locations locations) {
        const auto found = web_data_folders(PathService(std::move(locations)), "app.example.test");
        return found ? Folders(*found) : Folders();
    };
    const auto expect = [](Folders found, Folders wanted, const char* what) {
        // A failed ASSERT returns from this lambda only, so the remaining cases still run; it also
        // guards the dereferences below.
        ASSERT_EQ(found.has_value(), wanted.has_value()) << what;
        if (!found) return;
        EXPECT_EQ(found->data, wanted->data) << what;
        EXPECT_EQ(found->cache, wanted->cache) << what;
    };
    expect(folders({.home_dir = "/home/ada"}),
           WebDataFolders{"/home/ada/.local/share/app.example.test", "/home/ada/.cache/app.example.test"},
           "the home's usual folders");
    // The home is set here too, which shows that the variables take precedence over it and not
    // merely fill in for it.
    expect(folders({.home_dir = "/home/ada", .xdg_data_home = "/srv/data", .xdg_cache_home = "/srv/cache"}),
           WebDataFolders{"/srv/data/app.example.test", "/srv/cache/app.example.test"}, "the XDG variables win");
    expect(folders({}), std::nullopt, "no home and no variables");
}

}  // namespace
}  // namespace corvanta::shell::confinement
