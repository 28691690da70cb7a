// The update policy, the semantic versions it reads, and their spelling in a package.

#include "corvanta.conf.hpp"
#include "update_policy/update_policy.hpp"
#include "updater/package_version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvanta::update_policy;
using corvanta::updater::package_version;
using corvanta::updater::parse_release_version;
using corvanta::updater::parse_version;
using corvanta::updater::RemoteRelease;
using corvanta::updater::Version;

// Checks which releases the update policy offers to a running version, how version text is parsed
// and ordered, and how a release version is spelled in a package. The policy table goes through
// offered(), which parses both texts and calls the policy built from the program's own
// configuration. The parsing and ordering tests use this strict helper, which records a failure on
// bad text and then returns a default Version, so the test runs on.
Version version(const std::string& text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed.value_or(Version{});
}

// The release text goes through the parser that allows leading v's, the running version through
// the strict one. A case with unreadable text therefore fails on the parse as well, not just on
// the policy's answer.
bool offered(const std::string& running, const std::string& release_text) {
    auto release_version = parse_release_version(release_text);
    EXPECT_TRUE(release_version) << release_text << ": " << release_version.error();
    RemoteRelease release;
    release.version = release_version.value_or(Version{});
    // The policy as the program registers it, over its configured build stamp.
    return update_policy(corvanta::config::kConfig)(version(running), release);
}

// Holds bare pointers, so strings passed in through c_str() must outlive the table.
struct PolicyCase {
    const char* what;
    const char* running;
    const char* release;
    bool offered;
};

// Differing major, minor or patch numbers settle the matter whatever the stamps say. With equal
// numbers and the same pre-release, the greater stamp wins. With different pre-releases precedence
// decides, so 0.72.0-rc.2 is not offered rc.1 despite its larger stamp.
TEST(UpdatePolicy, DecidesByNumbersThenBuildStampThenPrecedence) {
    // The two rows that run plain 0.72.0 tie this table to the configured build stamp:
    // 202609230627 must be offered and 202609230626 must not, which holds only if the configured
    // stamp is 202609230626. An unusable stamp on the release side counts as 0 instead, so
    // 18446744073709551616, one past the 64-bit range, is not offered.
    const std::string running = "0.72.0+202609230626";
    const std::vector<PolicyCase> cases = {
        {"stamp one greater", running.c_str(), "0.72.0+202609230627", true},
        {"equal stamp", running.c_str(), "0.72.0+202609230626", false},
        {"older stamp", running.c_str(), "0.72.0+202609230625", false},
        {"no build metadata counts as stamp 0", running.c_str(), "0.72.0", false},
        {"metadata with a dot is no stamp", running.c_str(), "0.72.0+202609230627.1", false},
        {"metadata with letters is no stamp", running.c_str(), "0.72.0+build202609230627", false},
        {"stamp beyond 64 bits is no stamp", running.c_str(), "0.72.0+18446744073709551616", false},
        {"largest 64-bit stamp", running.c_str(), "0.72.0+18446744073709551615", true},
        {"higher patch without metadata", running.c_str(), "0.72.1", true},
        {"higher patch with an old stamp", running.c_str(), "0.72.1+100", true},
        {"higher minor", running.c_str(), "0.73.0", true},
        {"higher major", running.c_str(), "1.0.0+1", true},
        {"lower minor with a huge stamp", running.c_str(), "0.71.9+99999999999999", false},
        {"lower major", running.c_str(), "0.0.1+999999999999", false},
        {"leading v", running.c_str(), "v0.73.0", true},
        {"several leading v", running.c_str(), "vv0.72.1", true},
        {"pre-release with a larger stamp ranks below the release", running.c_str(), "0.72.0-beta.1+202609230627",
         false},
        {"running version without metadata uses the own stamp", "0.72.0", "0.72.0+202609230627", true},
        {"running version without metadata, own stamp offered", "0.72.0", "0.72.0+202609230626", false},
        {"running version with an invalid stamp uses the own stamp", "0.72.0+dev", "0.72.0+202609230627", true},
        {"same pre-release compares stamps", "0.72.0-rc.1+5", "0.72.0-rc.1+6", true},
        {"release after a running pre-release", "0.72.0-rc.1+5", "0.72.0", true},
        {"later pre-release", "0.72.0-rc.1+999", "0.72.0-rc.2+1", true},
        {"earlier pre-release", "0.72.0-rc.2", "0.72.0-rc.1+999999999999", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(offered(c.running, c.release), c.offered) << c.what << ": " << c.running << " -> " << c.release;
}

TEST(SemanticVersion, ParsesAndPrintsTheParts) {
    // Only the first hyphen starts the pre-release; the one in x-y belongs to its identifier. The
    // pre-release is split at its dots, while the build metadata stays one string.
    const Version v = version("1.22.333-alpha.7.x-y+20260923.0626");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 22u);
    EXPECT_EQ(v.patch, 333u);
    EXPECT_EQ(v.pre_release, (std::vector<std::string>{"alpha", "7", "x-y"}));
    EXPECT_EQ(v.build, "20260923.0626");
    EXPECT_EQ(to_string(v), "1.22.333-alpha.7.x-y+20260923.0626");
    // The largest unsigned 64-bit value must still parse; the next number up is among the refused
    // texts below.
    EXPECT_EQ(version("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(SemanticVersion, RefusesMalformedText) {
    // Numbers with a leading zero are refused in the core and in the pre-release alike, and a
    // number too large for 64 bits is refused rather than wrapped.
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-a.", "1.2.3+.b", "1.2.3-01", "1.2.3-a..b",
          "1.2.3+a..b", "1.2.x", "18446744073709551616.0.0", "1.2.3-é", " 1.2.3", "v1.2.3"})
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    // Only release versions may carry leading v's.
    EXPECT_TRUE(parse_release_version("vvv1.2.3"));
    EXPECT_FALSE(parse_release_version("V1.2.3"));
}

TEST(SemanticVersion, PrecedenceFollowsTheIdentifierRules) {
    // Each entry ranks directly below the next. A longer list of identifiers beats its own prefix,
    // a numeric identifier ranks below a textual one, and numbers compare by value, so beta.2
    // comes before beta.11 although text order would reverse them. A release ranks above its
    // pre-releases.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                                "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                                "1.1.0",       "2.0.0"};
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        // Both directions are checked, so a comparison that gives the same answer whichever way
        // round it is asked cannot pass.
        EXPECT_TRUE(compare_precedence(version(ascending[i]), version(ascending[i + 1])) < 0)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare_precedence(version(ascending[i + 1]), version(ascending[i])) > 0)
            << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata has no part in precedence, which is why the policy has to compare stamps
    // separately.
    EXPECT_TRUE(compare_precedence(version("1.0.0+1"), version("1.0.0+2")) == 0);
}

TEST(PackageVersion, TheReleaseInThePackagesSpelling) {
    // The hyphen that opens the pre-release becomes a tilde, which dpkg and rpm sort before the
    // end of the version, so 1.0.0~rc.1 is older than 1.0.0. Later hyphens become dots:
    // alpha-1+build-7 turns into alpha.1+build.7. An empty optional means the text is refused, and
    // that includes a leading v.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"0.72.0+202609230626", "0.72.0+202609230626"},
        {"0.73.0", "0.73.0"},
        {"1.0.0-rc.1", "1.0.0~rc.1"},
        {"1.0.0-rc.1+202701010000", "1.0.0~rc.1+202701010000"},
        // A native package's version holds no hyphen.
        {"1.0.0-alpha-1+build-7", "1.0.0~alpha.1+build.7"},
        {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"v1.0.0", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-rc..1", std::nullopt},
        {"1.0.0-rc_1", std::nullopt},
        {"1.x.0", std::nullopt},
        // Leading zeros, which the updater's reading of a version refuses too.
        {"01.0.0", std::nullopt},
        {"1.0.0-rc.01", std::nullopt},
    };
    for (const auto& [release, package] : cases) EXPECT_EQ(package_version(release), package) << release;
}

}  // namespace
