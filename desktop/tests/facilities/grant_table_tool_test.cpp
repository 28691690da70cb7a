// The generator is what keeps a misspelt permission from silently granting
// nothing: these run the real tool on broken inputs and expect the build step
// to fail with a message that names the culprit.
#include "test/support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::testing {
namespace {

const std::string kPermissions = CORVANTA_PERMISSIONS_DIR;

// Runs the tool with its inputs and output inside the caller's folder, so runs with separate
// folders cannot mix. The application permissions are always the real ones; only the capability
// and, if given, the facility catalogue vary. The generated table.cpp stays in the folder for the
// caller to read.
process::Outcome generate(const TempDir& dir, const std::string& capability,
                          const std::string& facilities = kPermissions + "/facility-defaults.json") {
    write_file(dir / "capability.json", capability);
    return run({CORVANTA_GRANT_TABLE_TOOL, "--app-permissions", kPermissions + "/application.json", "--facilities",
                facilities, "--capability", (dir / "capability.json").native(), "--output",
                (dir / "table.cpp").native()});
}

TEST(GrantTableTool, FailsOnNamesItCannotResolve) {
    struct Case {
        std::string capability;
        std::string facilities;  // empty: the real catalogue file
        std::string message;
    };
    // The misspelt names cover a core permission, one of the application's own and an unknown
    // facility. In the small catalogue open_url is the only command, so allow-open-url resolves
    // while allow-open-path has nothing behind it, and the message must also name the set that
    // refers to it. The last case is refused although it asks for no permission at all.
    const std::vector<Case> cases = {
        {R"({"windows": ["main"], "permissions": ["core:window:allow-set-titel"]})", "",
         "unknown permission 'core:window:allow-set-titel'"},
        {R"({"windows": ["main"], "permissions": ["allow-corvanta-sidecar-kontrol"]})", "",
         "unknown permission 'allow-corvanta-sidecar-kontrol'"},
        {R"({"windows": ["main"], "permissions": ["telepathy:default"]})", "",
         "unknown permission 'telepathy:default'"},
        // A set member that names nothing is as wrong as a capability that does.
        {R"({"windows": ["main"], "permissions": ["opener:default"]})",
         R"({"catalogues": {"opener": {"commands": ["open_url"], "default": ["allow-open-url", "allow-open-path"]}}})",
         "unknown permission 'opener:allow-open-path' (referenced by opener:default)"},
        {R"({"windows": ["main"], "local": false, "permissions": []})", "", "only capabilities for the local origin"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps an earlier catalogue or table from being picked up.
        TempDir dir;
        std::string facilities = kPermissions + "/facility-defaults.json";
        if (!c.facilities.empty()) {
            write_file(dir / "facilities.json", c.facilities);
            facilities = (dir / "facilities.json").native();
        }
        const auto result = generate(dir, c.capability, facilities);
        // A non-zero status is what stops a build; the message is checked separately because a
        // failure for another reason would also give one.
        EXPECT_NE(result.exit_status, 0) << c.capability;
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
    }
}

TEST(GrantTableTool, DenyWinsAndOnlyGrantedCommandsAreListed) {
    TempDir dir;
    const auto result =
        generate(dir, R"({"windows": ["main"], "permissions": ["autostart:default", "autostart:deny-enable"]})");
    // Stops here on failure, since there may be no table to read.
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    const std::string table = read_file(dir / "table.cpp");
    EXPECT_NE(table.find("\"plugin:autostart|disable\""), std::string::npos);
    EXPECT_NE(table.find("\"plugin:autostart|is_enabled\""), std::string::npos);
    // The bar and the closing quote are part of the search text, so the entry for is_enabled does
    // not count as a match for enable.
    EXPECT_EQ(table.find("\"plugin:autostart|enable\""), std::string::npos);
    // The array size catches names the searches above do not look for: disable and is_enabled make
    // two, and one more would change it.
    EXPECT_NE(table.find("std::array<std::string_view, 2> kNames"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing
