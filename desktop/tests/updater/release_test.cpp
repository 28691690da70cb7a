// Reading the release document, choosing the download for this build, and
// the small formats the facility hands to the shell.

#include "updater/release.hpp"
#include "updater/facility.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace corvanta::updater;
using json = corvanta::Json;

// The first document carries its version under `name` and describes one download at the top level;
// the second uses `version` and a `platforms` object. Both must come out as the same release type,
// differing in which alternative `downloads` holds.
TEST(ReleaseDocument, ReadsTheFieldsOfBothForms) {
    const auto dynamic = parse_release(json::parse(R"({
        "name": "v0.73.0+202610010000", "notes": "Faster sync", "pub_date": "2026-10-01T08:30:00.5+02:00",
        "url": "https://example.test/corvanta.deb", "signature": "c2ln"})"));
    ASSERT_TRUE(dynamic) << dynamic.error();
    // The leading "v" of the document's text is dropped, while the build part after "+" is kept.
    EXPECT_EQ(to_string(dynamic->version), "0.73.0+202610010000");
    EXPECT_EQ(dynamic->notes, "Faster sync");
    // The date stays the text that was sent: neither the half second nor the +02:00 offset is
    // normalised to UTC.
    EXPECT_EQ(dynamic->pub_date, "2026-10-01T08:30:00.5+02:00");
    // `downloads` is a variant, so get_if yields null when the other form was stored, and the
    // ASSERT below stops the test before the pointer is used.
    const auto* single = std::get_if<PlatformEntry>(&dynamic->downloads);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->url, "https://example.test/corvanta.deb");

    // With `platforms`, a top-level url and signature are ignored, and null
    // optional fields count as absent.
    const auto per_target = parse_release(json::parse(R"({
        "version": "0.73.0", "notes": null, "url": 7,
        "platforms": {"linux-x86_64": {"url": "https://example.test/a.deb", "signature": "YQ=="}}})"));
    // The top-level `url` is the number 7, not even a string, so success here shows that its type
    // is not checked once `platforms` is present.
    ASSERT_TRUE(per_target) << per_target.error();
    EXPECT_FALSE(per_target->notes);
    // Index 1 is the map keyed by platform name. std::get throws if the single form was stored,
    // which fails the test as well.
    EXPECT_EQ(std::get<1>(per_target->downloads).at("linux-x86_64").signature, "YQ==");
}

// Pins the wording of each refusal. A missing `url` reads differently at the top level and inside
// a platform entry, where the message also names the platform.
TEST(ReleaseDocument, RefusesDocumentsThatDoNotFit) {
    struct Case {
        const char* document;
        const char* error;  // exact, or a prefix when it ends in "..."
    };
    // February 30 has the right shape but is no real day, so `pub_date` is checked against the
    // calendar as well as for its format.
    const Case cases[] = {
        {R"({"version": "0.73.0", "signature": "s"})", "the `url` field was not set on the updater response"},
        {R"({"version": "0.73.0", "url": "https://e.test/x"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "0.73.0", "pub_date": "2026-02-30T00:00:00Z", "url": "https://e.test/x", "signature": "s"})",
         "invalid value for `pub_date`: ..."},
        {R"({"version": "0.73.0", "pub_date": "2026-10-01 08:30:00", "url": "https://e.test/x", "signature": "s"})",
         "invalid value for `pub_date`: ..."},
        {R"({"url": "https://e.test/x", "signature": "s"})", "missing field `version`"},
        {R"({"version": "seventy", "url": "https://e.test/x", "signature": "s"})", "invalid value for `version`: ..."},
        {R"({"version": 73, "url": "https://e.test/x", "signature": "s"})", "invalid type for `version`: ..."},
        {R"({"version": "0.73.0", "url": "not a url", "signature": "s"})", "invalid value for `url`: ..."},
        {R"({"version": "0.73.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
         "missing field `url` in platform `linux-x86_64`"},
        {R"({"version": "0.73.0", "platforms": []})", "invalid type for `platforms`: ..."},
        {R"(["0.73.0"])", "invalid type: ..."},
    };
    // The ASSERT ends the whole test at the first document that is accepted, because there would
    // be no error to read; later cases then do not run.
    for (const auto& c : cases) {
        const auto release = parse_release(json::parse(c.document));
        ASSERT_FALSE(release) << c.document;
        const std::string expected = c.error;
        // Cutting the three dots turns "invalid type: ..." into "invalid type: ", space included,
        // so the detail after it may change freely.
        if (expected.ends_with("..."))
            EXPECT_TRUE(release.error().starts_with(expected.substr(0, expected.size() - 3)))
                << c.document << " -> " << release.error();
        else
            EXPECT_EQ(release.error(), expected) << c.document;
    }
}

TEST(ReleaseDocument, DeepNestingIsRefusedBeforeParsing) {
    // Repeats `open`, then `close`: depth 2 with "[" and "]" gives "[[]]". A two-bracket `open`
    // such as "[{" adds two levels per step.
    const auto nested = [](size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const std::string refusal = "the release document nests deeper than 256 levels";
    EXPECT_EQ(parse_json_text(nested(100'000, "[", "]")).error(), refusal);
    // The innermost "a" has no value, so this text is not valid JSON either. Getting the depth
    // message shows that depth is judged before syntax.
    EXPECT_EQ(parse_json_text(nested(257, "{\"a\":", "}")).error(), refusal);
    // At the limit, and brackets inside strings, are fine.
    EXPECT_TRUE(parse_json_text(nested(256, "[", "]")));
    // All 2000 opening brackets sit inside one string, so the real depth is 1. The escaped quote
    // near the end must not close that string, and the bracket after it must not count either.
    EXPECT_TRUE(parse_json_text("{\"notes\": \"" + nested(1000, "[{", "]}") + "\\\"[\"}"));
}

TEST(ReleaseDocument, ChecksRfc3339DatesAndTimes) {
    // Covers a lower-case "t" and "z", a leap second of 60, February 29 in a leap year, a
    // six-digit fraction and a negative offset with minutes.
    for (const char* good : {"2026-09-23T06:26:00Z", "2024-02-29t23:59:60z", "2026-09-23T06:26:00.123456-11:30"})
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    // In order: no time, no seconds, February 29 in a common year, hour 24, no offset, a point
    // without digits, an offset without its colon, an offset of 24 hours, and trailing text.
    for (const char* bad :
         {"2026-09-23", "2026-09-23T06:26Z", "2025-02-29T00:00:00Z", "2026-09-23T24:00:00Z", "2026-09-23T06:26:00",
          "2026-09-23T06:26:00.Z", "2026-09-23T06:26:00+0200", "2026-09-23T06:26:00+24:00", "2026-09-23T06:26:00Zjunk"})
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

TEST(ReleaseDocument, ChoosesTheDownloadForThisBuild) {
    const auto release = [](const char* platforms) {
        return parse_release(json::parse(std::string(R"({"version": "0.73.0", "platforms": )") + platforms + "}"))
            .value();
    };
    // Each entry has its own address, so the address that comes back tells which key was chosen.
    const auto both = release(R"({"linux-x86_64": {"url": "https://e.test/any", "signature": "a"},
                                  "linux-x86_64-deb": {"url": "https://e.test/deb", "signature": "d"}})");
    // With no target given, the key with the bundle type, "linux-x86_64-deb", is tried before the
    // plain "linux-x86_64".
    EXPECT_EQ(select_download(both, std::nullopt, "deb")->url, "https://e.test/deb");
    // There is no "linux-x86_64-rpm" entry, so the choice falls back to the plain key.
    EXPECT_EQ(select_download(both, std::nullopt, "rpm")->url, "https://e.test/any");
    // A target given by the caller is used exactly as written: the deb entry is passed over
    // although the bundle type is "deb". An unknown target, as in the next check, fails without
    // any fallback.
    EXPECT_EQ(select_download(both, "linux-x86_64", "deb")->url, "https://e.test/any");
    EXPECT_EQ(select_download(both, "darwin-aarch64", "deb").error(),
              "the platform `darwin-aarch64` was not found in the response `platforms` object");

    // Another bundle's entry is never borrowed. The error lists the keys in the order they were
    // tried.
    const auto appimage_only = release(R"({"linux-x86_64-appimage": {"url": "https://e.test/a", "signature": "s"}})");
    EXPECT_EQ(select_download(appimage_only, std::nullopt, "deb").error(),
              "None of the fallback platforms `linux-x86_64-deb, linux-x86_64` were found in the response "
              "`platforms` object");
}

TEST(FeedUrl, FillsPlainAndPercentEncodedPlaceholders) {
    const Version current = parse_version("0.72.0+202609230626").value();
    // Without a target, `{{target}}` becomes just "linux" and the architecture has its own
    // placeholder. The "+" of the version goes in unescaped.
    EXPECT_EQ(fill_url_placeholders("https://e.test/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}.json",
                                    current, std::nullopt, "deb"),
              "https://e.test/linux/x86_64/deb/0.72.0+202609230626.json");
    // Encoded braces are recognised with upper-case and lower-case hex digits. A given target
    // replaces `{{target}}` whole, architecture and bundle included.
    EXPECT_EQ(fill_url_placeholders("https://e.test/%7B%7Btarget%7D%7D?v=%7b%7bcurrent_version%7d%7d", current,
                                    "linux-x86_64-rpm", "rpm"),
              "https://e.test/linux-x86_64-rpm?v=0.72.0+202609230626");
    const std::string plain = "https://e.test/public/downloads/corvanta-desktop/latest.json";
    EXPECT_EQ(fill_url_placeholders(plain, current, std::nullopt, "deb"), plain);
}

TEST(FeedUrl, TrustStoreVariablesAreFilledOnlyWhenUnset) {
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", "/opt/certs", 1);
    // Each variable is judged by itself: the missing file is filled in although the directory is
    // already set. The environment belongs to the whole process, so both variables are cleared
    // again at the end.
    ensure_ca_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/opt/certs");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
}

TEST(ShellFormats, DownloadEventsAndUpdateMetadata) {
    EXPECT_EQ(to_json(DownloadStarted{1234}), json::parse(R"({"event":"Started","data":{"contentLength":1234}})"));
    // An unknown length is sent as an explicit null, not left out, whereas the finished event
    // below has no `data` key at all.
    EXPECT_EQ(to_json(DownloadStarted{}), json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
    EXPECT_EQ(to_json(DownloadProgress{50}), json::parse(R"({"event":"Progress","data":{"chunkLength":50}})"));
    EXPECT_EQ(to_json(DownloadFinished{}), json::parse(R"({"event":"Finished"})"));

    // `date` is left unset here and must appear as null in the metadata. `raw_json` keeps the "v"
    // that `version` lacks, which shows that the raw document is passed on unchanged.
    Update update{.current_version = "0.72.0+202609230626",
                  .version = "0.73.0",
                  .body = "notes",
                  .raw_json = json::parse(R"({"version":"v0.73.0"})")};
    EXPECT_EQ(metadata_json(update, 7), json::parse(R"({"rid":7,"currentVersion":"0.72.0+202609230626",
        "version":"0.73.0","date":null,"body":"notes","rawJson":{"version":"v0.73.0"}})"));

    UpdateRegistry registry;
    // The same update added twice gets two ids, so an id stands for one registration and not for
    // the content.
    const auto first = registry.add(update), second = registry.add(update);
    EXPECT_NE(first, second);
    EXPECT_EQ(registry.get(first)->version, "0.73.0");
    EXPECT_TRUE(registry.remove(first));
    EXPECT_FALSE(registry.get(first));
    // A second removal of the same id reports false instead of failing.
    EXPECT_FALSE(registry.remove(first));
}

}  // namespace
