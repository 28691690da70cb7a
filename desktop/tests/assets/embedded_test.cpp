// The set that the build generated from fixture/ with the real tool, and the
// tool's refusal to run without a built page.

#include "assets/assets.hpp"
#include "test/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::assets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The fixture directory on disk is the reference. Keys built from its files must equal the set's
// keys, so a missing, extra or repeated entry fails the test.
TEST(EmbeddedSet, HoldsEveryFixtureFileSortedAndExpandsToItsBytes) {
    const AssetSet& set = embedded_assets();
    std::vector<std::string> expected_keys;
    for (const auto& file : fs::recursive_directory_iterator(ASSETS_FIXTURE_DIR)) {
        if (file.is_regular_file()) {
            // A key is the path below the fixture with forward slashes and a leading "/":
            // nested/index.html becomes "/nested/index.html".
            expected_keys.push_back("/" + file.path().lexically_relative(ASSETS_FIXTURE_DIR).generic_string());
        }
    }
    // Directory iteration has no defined order, so the reference is sorted here. The set's own
    // keys are compared as they come and must already be in this order.
    std::ranges::sort(expected_keys);

    std::vector<std::string> keys;
    for (const Asset& asset : set.entries) keys.emplace_back(asset.key);
    EXPECT_EQ(keys, expected_keys);

    for (const std::string& key : expected_keys) {
        SCOPED_TRACE(key);
        auto served = serve(set, key);
        ASSERT_TRUE(served);
        // Dropping the leading "/" matters: joining a path with an absolute one discards the left
        // side, so the read would miss the fixture.
        EXPECT_EQ(served->body, read_file(fs::path(ASSETS_FIXTURE_DIR) / key.substr(1)));
    }
    EXPECT_EQ(serve(set, "/icon.png")->media_type, "image/png");
    EXPECT_EQ(serve(set, "/404")->body, read_file(fs::path(ASSETS_FIXTURE_DIR) / "404.html"));
    EXPECT_EQ(serve(set, "/nested/")->body, read_file(fs::path(ASSETS_FIXTURE_DIR) / "nested/index.html"));
    // No entry matches this route, so the boot document answers.
    EXPECT_EQ(serve(set, "/no/such/route")->body, read_file(fs::path(ASSETS_FIXTURE_DIR) / "index.html"));
}

TEST(EmbeddedSet, CarriesTheScriptHashesInPolicyForm) {
    // Computed independently with: printf "'sha256-%s'" "$(openssl dgst -sha256 -binary FILE | base64)"
    const std::vector<std::string_view> expected = {
        "'sha256-ETC02aVU03xhfqximnFf5Y4hyzqI+agsm1viVbbVQeQ='",  // app.js
        "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='",  // chunks/page.mjs
    };
    const auto& hashes = embedded_assets().script_hashes;
    // Vectors compare in order, so the hash of app.js must come before that of chunks/page.mjs.
    EXPECT_EQ(std::vector<std::string_view>(hashes.begin(), hashes.end()), expected);
}

TEST(EmbedTool, RefusesAnExportWithoutItsBootDocument) {
    const testing::TempDir temp;
    testing::write_file(temp / "out" / "404.html", "404");

    // One folder exists but holds only 404.html, the other was never created. Both must give the
    // same message.
    for (const fs::path& dir : {temp / "out", temp / "never-built"}) {
        SCOPED_TRACE(dir.string());
        const auto run = testing::run({EMBED_ASSETS_TOOL, dir.native(), (temp / "assets.cpp").native()});
        EXPECT_GT(run.exit_status, 0);
        EXPECT_EQ(run.errors, "The boot page has not been built: " + (dir / "index.html").string() +
                                  " is missing. Run `make page` (or `cd web && npm ci && npm run build`) first.\n");
        // A refused run must leave no generated source behind.
        EXPECT_FALSE(fs::exists(temp / "assets.cpp"));
    }
}

}  // namespace
}  // namespace corvanta::assets
