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
    Confinement() {
        corvanta::testing::write_file(engine_dir() / "bwrap", "#!/bin/sh\n", fs::perms(0755));
        corvanta::testing::write_file(engine_dir() / "xdg-dbus-proxy", "#!/bin/sh\n", fs::perms(0755));
    }
    void place_bwrap(std::string_view script) {
        corvanta::testing::write_file(search_dir() / "bwrap", std::string("#!/bin/sh\n") + std::string(script),
                                      fs::perms(0755));
    }
    Decision decide_here() {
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
        fs::remove_all(search_dir());
        if (c.script) place_bwrap(c.script);
        const Decision decision = decide_here();
        EXPECT_EQ(decision.confined, c.confined) << c.what;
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
        fs::permissions(path, fs::perms(0644));
        const Decision decision = decide_here();
        EXPECT_FALSE(decision.confined) << helper;
        EXPECT_EQ(decision.reason, std::format("{} is missing (the {} package)", path.string(), package));
        fs::permissions(path, fs::perms(0755));
    }
    EXPECT_TRUE(decide_here().confined);
}

}  // namespace
}  // namespace corvanta::shell::confinement
