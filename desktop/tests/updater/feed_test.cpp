// The check and the download against a real HTTPS server on 127.0.0.1 whose
// certificate comes from a CA made for the test.

#include "corvanta.conf.hpp"
#include "update_fixtures.hpp"
#include "update_policy/update_policy.hpp"
#include "updater/facility.hpp"

#include <gtest/gtest.h>

#include <format>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>

namespace {

using namespace corvanta::testing;
using namespace corvanta::updater;
using namespace std::chrono_literals;
using json = corvanta::Json;

// The tests' limit on an update's size: five times their package.
constexpr std::uint64_t kLimit = 1'000'000;

// Copies the sealed bytes into a vector, so that a test can compare them with the content it
// served.
std::vector<unsigned char> held(const SealedPackage& package) {
    return {package.bytes().begin(), package.bytes().end()};
}

// One HTTPS server answers all tests of a suite, while the signing key and its folder are made
// anew for each test. Nothing here removes served files between tests, so a test must serve what
// it relies on and not count on a name being absent.
class Feed : public ::testing::Test {
protected:
    // Download inherits this pair, so its suite starts a server of its own in the same static
    // pointer once the suite before it has reset it.
    static void SetUpTestSuite() { server_ = std::make_unique<FeedServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { key_ = make_minisign_key(keys_.path(), "release"); }

    // The package kind `deb` decides which platform entries are looked up: `linux-x86_64-deb`
    // first, then `linux-x86_64`. The comparator is the program's own update policy, so these
    // tests exercise the real rule for what counts as an update.
    UpdaterSettings settings(std::string endpoint_path) const {
        return {.endpoints = {server_->url(endpoint_path)},
                .pubkey = key_.public_key_base64,
                .package_kind = "deb",
                .max_package_bytes = kLimit,
                .current = parse_version("0.72.0+202609230626").value(),
                .comparator = corvanta::update_policy(corvanta::config::kConfig)};
    }

    // The name is relative to the server's root: `feeds/a.json` is asked for as `/feeds/a.json`.
    // Serving a name again replaces its content.
    void serve(const std::string& name, std::string_view content) const {
        const fs::path path = server_->root() / name;
        fs::create_directories(path.parent_path());
        write_file(path, content);
    }

    // The last request the server received, as JSON.
    json last_request() const {
        const std::string log = server_->request_log();
        // The log holds one JSON object per line. Newlines at the end are skipped first, or rfind
        // would stop at the last one and leave nothing to parse. For "a\nb\n", end is 2 and start
        // is 1, so the text taken begins at 2, with b.
        const auto end = log.find_last_not_of('\n');
        const auto start = log.rfind('\n', end);
        // With a single line there is no earlier newline and the text starts at 0. The count may
        // reach past the line, but substr stops at the end of the log and the parser skips the
        // newlines taken along.
        return json::parse(log.substr(start == std::string::npos ? 0 : start + 1, end + 1));
    }

    static std::unique_ptr<FeedServer> server_;
    TempDir keys_;
    MinisignKey key_;
};

std::unique_ptr<FeedServer> Feed::server_;

TEST_F(Feed, NoContentMeansNoUpdateAndTheRequestIsWellFormed) {
    const auto result = check(settings("/status/204"), {.headers = {{"X-Corvanta-Test", "yes"}}, .timeout = 5s});
    ASSERT_TRUE(result) << result.error();
    // The result has two layers: the check itself succeeded, and the optional inside it is empty
    // because there is no update.
    EXPECT_FALSE(*result);

    // Header names are looked up in lower case in the log, whatever case they were sent in.
    const json request = last_request();
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["headers"]["accept"], "application/json");
    EXPECT_TRUE(request["headers"]["user-agent"].get<std::string>().starts_with("corvanta-desktop-updater/0.72.0"));
    EXPECT_EQ(request["headers"]["x-corvanta-test"], "yes");
}

TEST_F(Feed, FailedChecksReportTheirTexts) {
    serve("not-json.json", "<html>latest</html>");
    serve("no-url.json", R"({"version": "0.73.0", "signature": "s"})");
    serve("appimage-only.json", R"({"version": "0.71.0", "platforms": {
        "linux-x86_64-appimage": {"url": "https://e.test/a.AppImage", "signature": "s"}}})");
    serve("bad-date.json",
          R"({"version": "0.73.0", "pub_date": "yesterday", "url": "https://e.test/a", "signature": "s"})");
    struct Case {
        const char* path;
        const char* error;  // a prefix when it ends in "..."
    };
    const Case cases[] = {
        {"/status/500", "Could not fetch a valid release JSON from the remote"},
        {"/missing.json", "Could not fetch a valid release JSON from the remote"},
        {"/not-json.json", "[json.exception.parse_error..."},
        {"/no-url.json", "the `url` field was not set on the updater response"},
        {"/bad-date.json", "invalid value for `pub_date`: ..."},
        // The release is older, and still the check fails: the feed has nothing for this build.
        {"/appimage-only.json",
         "None of the fallback platforms `linux-x86_64-deb, linux-x86_64` were found in the response `platforms` "
         "object"},
    };
    for (const auto& c : cases) {
        const auto result = check(settings(c.path), {.timeout = 5s});
        ASSERT_FALSE(result) << c.path;
        // An expected text ending in "..." is cut by three characters and compared as a prefix, so
        // "[json.exception.parse_error..." accepts whatever detail the JSON library adds after
        // "parse_error". The other texts must match in full.
        const std::string expected = c.error;
        if (expected.ends_with("..."))
            EXPECT_TRUE(result.error().starts_with(expected.substr(0, expected.size() - 3)))
                << c.path << " -> " << result.error();
        else
            EXPECT_EQ(result.error(), expected) << c.path;
    }
}

// The feed has no `linux-x86_64-deb` entry, so the second fallback, `linux-x86_64`, supplies the
// URL and signature. They win over the ones at the top level, which are marked "ignored" to show a
// mix-up.
TEST_F(Feed, OffersANewerReleaseFromTheGenericLinuxEntry) {
    const std::string document = R"({"version": "v0.73.0", "notes": "Faster sync",
        "pub_date": "2026-10-01T08:30:00Z", "url": "https://e.test/ignored", "signature": "ignored",
        "platforms": {"linux-x86_64": {"url": "https://e.test/corvanta_0.73.0_amd64.deb", "signature": "c2ln"}}})";
    serve("latest.json", document);

    // A failing first endpoint gives way to the next one.
    auto two_endpoints = settings("/status/503");
    two_endpoints.endpoints.push_back(server_->url("/latest.json"));
    const auto result = check(two_endpoints, {.timeout = 5s});
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    const Update& update = **result;
    // The leading `v` of the feed's version is dropped, while the date comes through as written
    // and raw_json keeps the whole document, including fields that were not used.
    EXPECT_EQ(update.current_version, "0.72.0+202609230626");
    EXPECT_EQ(update.version, "0.73.0");
    EXPECT_EQ(update.date, "2026-10-01T08:30:00Z");
    EXPECT_EQ(update.body, "Faster sync");
    EXPECT_EQ(update.raw_json, json::parse(document));
    EXPECT_EQ(update.download_url, "https://e.test/corvanta_0.73.0_amd64.deb");
    EXPECT_EQ(update.signature, "c2ln");
}

// Without allow_downgrades the comparator from the settings decides, and it turns down both the
// same version and 0.71.0. With it, 0.71.0 is offered, but the version already running still is
// not, so an install cannot repeat itself endlessly.
TEST_F(Feed, AppliesThePolicyOrTheDowngradeRule) {
    serve("same.json", R"({"version": "0.72.0+202609230626", "url": "https://e.test/a.deb", "signature": "s"})");
    serve("older.json", R"({"version": "0.71.0", "url": "https://e.test/a.deb", "signature": "s"})");
    const auto same = check(settings("/same.json"), {.timeout = 5s});
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same);
    const auto same_downgrade = check(settings("/same.json"), {.timeout = 5s, .allow_downgrades = true});
    ASSERT_TRUE(same_downgrade) << same_downgrade.error();
    EXPECT_FALSE(*same_downgrade);

    const auto older = check(settings("/older.json"), {.timeout = 5s});
    ASSERT_TRUE(older) << older.error();
    EXPECT_FALSE(*older);
    const auto downgrade = check(settings("/older.json"), {.timeout = 5s, .allow_downgrades = true});
    ASSERT_TRUE(downgrade) << downgrade.error();
    ASSERT_TRUE(*downgrade);
    EXPECT_EQ((*downgrade)->version, "0.71.0");
}

TEST_F(Feed, ForcedTargetAndUrlPlaceholders) {
    serve("feeds/linux-x86_64-deb/0.72.0+202609230626.json", R"({"version": "0.72.1", "platforms": {
        "linux-x86_64-deb": {"url": "https://e.test/deb", "signature": "s"},
        "linux-aarch64": {"url": "https://e.test/arm", "signature": "s"}}})");
    // The file exists only under the filled-in path, so an error about platforms, not about
    // fetching, proves that the placeholders became `linux`, `x86_64`, `deb` and the full current
    // version. A forced target is looked up exactly as given, without falling back to
    // `linux-x86_64-deb`.
    const auto filled = check(settings("/feeds/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}.json"),
                              {.timeout = 5s, .target = "linux"});
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error(), "the platform `linux` was not found in the response `platforms` object");

    // The same document with no forced target: the lookup now goes by package kind and finds the
    // deb entry.
    const auto fallback = check(settings("/feeds/linux-x86_64-deb/{{current_version}}.json"), {.timeout = 5s});
    ASSERT_TRUE(fallback && *fallback) << (fallback ? "no update" : fallback.error());
    EXPECT_EQ((*fallback)->download_url, "https://e.test/deb");
}

TEST_F(Feed, EndpointsMustBeSetAndSecure) {
    auto none = settings("/");
    none.endpoints.clear();
    EXPECT_EQ(check(none, {}).error(), "Updater does not have any endpoints set.");
    auto plain = settings("/");
    // Nothing needs to listen on this port. The error names the protocol and not a failed
    // connection, so the scheme is checked before connecting.
    plain.endpoints = {"http://127.0.0.1:9/latest.json"};
    EXPECT_EQ(check(plain, {}).error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST_F(Feed, AnEndlessFeedIsCutAtItsSizeLimit) {
    // The feed has a limit of its own, 1048576 bytes (1 << 20), apart from the 1,000,000 that
    // settings() allows for a package. The long timeout lets the size limit be reached first.
    const auto result = check(settings("/endless"), {.timeout = 20s});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the response is larger than 1048576 bytes");
}

TEST_F(Feed, HeadersThatWouldSplitTheRequestAreRefused) {
    struct Case {
        Headers headers;
        const char* error;
    };
    // A line break in a value would end the header and start another one. The value with a NUL is
    // built with its length of 3, since a plain literal would stop after the `a`.
    const Case cases[] = {
        {{{"X-Test", "a\r\nX-Injected: 1"}}, "invalid value for header `X-Test`: it holds a line break or NUL"},
        {{{"X-Test", "a\nb"}}, "invalid value for header `X-Test`: it holds a line break or NUL"},
        {{{"X-Test", std::string("a\0b", 3)}}, "invalid value for header `X-Test`: it holds a line break or NUL"},
        {{{"X Test", "a"}}, "invalid header name `X Test`"},
        {{{"X-Test:", "a"}}, "invalid header name `X-Test:`"},
        {{{"", "a"}}, "invalid header name ``"},
    };
    // The check and the download each take headers from their caller, so both must refuse every
    // case with the same text.
    for (const Case& c : cases) {
        EXPECT_EQ(check(settings("/status/204"), {.headers = c.headers, .timeout = 5s}).error(), c.error);
        EXPECT_EQ(download(settings("/"), Update{.download_url = server_->url("/status/204")},
                           {.headers = c.headers, .timeout = 5s}, nullptr)
                      .error(),
                  c.error);
    }
    // The counterpart to the refusals: digits, dots and underscores in a name, and tabs and
    // non-ASCII bytes in a value, must still be accepted.
    EXPECT_TRUE(check(settings("/status/204"), {.headers = {{"X-Ok_1.2", "tab\tand ümlaut"}}, .timeout = 5s}));
}

TEST_F(Feed, AStalledFeedFailsAtTheTimeLimit) {
    // The server accepts the request but does not finish its answer, so the 300 ms limit is what
    // ends the check.
    const auto result = check(settings("/stall"), {.timeout = 300ms});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Timeout was reached")) << result.error();
}

TEST_F(Feed, AnUntrustedCertificateIsRefused) {
    const std::string ours = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    // The system's bundle does not hold the CA made for the test, so the server's certificate
    // cannot be verified. The variable is put back before the first assertion, because a failing
    // ASSERT leaves the test at once and later tests need their own CA again.
    const auto result = check(settings("/status/204"), {.timeout = 5s});
    ::setenv("SSL_CERT_FILE", ours.c_str(), 1);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
}

// Adds a signed 200,000-byte package to the feed and records the events of each download.
class Download : public Feed {
protected:
    void SetUp() override {
        Feed::SetUp();
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 random(7);
        std::string content(200'000, '\0');
        for (auto& c : content) c = static_cast<char>(random());
        serve("pkg.bin", content);
        content_ = {content.begin(), content.end()};
        signature_ = sign_file(key_, server_->root() / "pkg.bin", false);
    }

    // The path picks how the server delivers the package, while the signature stays that of
    // pkg.bin. Both `/pkg.bin` and `/chunked/pkg.bin` carry those bytes, so it fits either.
    Update update(const std::string& path) const {
        return {.current_version = "0.72.0+202609230626",
                .version = "0.73.0",
                .download_url = server_->url(path),
                .signature = signature_};
    }

    std::vector<DownloadEvent> events_;
    // Events pile up across the downloads of one test. A test that makes several must clear them
    // in between or expect none from any of them.
    DownloadObserver record_ = [this](const DownloadEvent& event) { events_.push_back(event); };
    std::vector<unsigned char> content_;
    std::string signature_;
};

// Started first, Finished once and last, and chunks that add up to the file.
void expect_event_sequence(const std::vector<DownloadEvent>& events, std::optional<std::uint64_t> announced,
                           size_t total) {
    // Started, at least one chunk and Finished make three. A failed ASSERT leaves only this helper
    // and not the calling test, but it does keep front(), back() and std::get from being used on
    // events that are not there.
    ASSERT_GE(events.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<DownloadStarted>(events.front()));
    EXPECT_EQ(std::get<DownloadStarted>(events.front()).content_length, announced);
    EXPECT_TRUE(std::holds_alternative<DownloadFinished>(events.back()));
    size_t sum = 0;
    // Goes over the events between the first and the last: of five, those at 1, 2 and 3. Writing i
    // + 1 on the left avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<DownloadProgress>(events[i])) << "event " << i;
        sum += std::get<DownloadProgress>(events[i]).chunk_length;
    }
    EXPECT_EQ(sum, total);
}

TEST_F(Download, ReportsEventsWithTheAnnouncedLength) {
    // The endpoint in the settings plays no part here: the bytes come from the update's own
    // download URL.
    const auto bytes = download(settings("/"), update("/pkg.bin"), {.timeout = 10s}, record_);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(held(*bytes), content_);
    expect_event_sequence(events_, content_.size(), content_.size());
    EXPECT_EQ(last_request()["headers"]["accept"], "application/octet-stream");
}

TEST_F(Download, ReportsEventsWithoutALength) {
    // A chunked answer carries no Content-Length, so Started reports no length while the chunks
    // still add up to the whole file.
    const auto bytes = download(settings("/"), update("/chunked/pkg.bin"), {.timeout = 10s}, record_);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(held(*bytes), content_);
    expect_event_sequence(events_, std::nullopt, content_.size());
}

TEST_F(Download, OnlyOverTlsAndWithinItsSizeLimit) {
    auto plain = update("/pkg.bin");
    plain.download_url = "http://127.0.0.1:9/pkg.bin";
    EXPECT_EQ(download(settings("/"), plain, {.timeout = 5s}, record_).error(),
              "The update's download URL must use a secure protocol like `https`.");

    // The first URL is https, so the check on the update's URL lets it pass. The plain address
    // appears only in the redirect, and the transfer itself has to refuse it.
    const auto redirected = download(settings("/"), update("/to-plain"), {.timeout = 5s}, record_);
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().starts_with("Unsupported protocol")) << redirected.error();

    // Announced larger than the limit: refused before any of the body.
    const auto huge = download(settings("/"), update("/announced-huge"), {.timeout = 5s}, record_);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "the response is larger than 1000000 bytes");
    // The events were not cleared since the test began, so this covers all three refusals above.
    EXPECT_TRUE(events_.empty());

    // Unannounced, or announced small: cut off once it passes the limit.
    auto small = settings("/");
    // One byte short of the package, 199,999 against 200,000, so that a limit off by one would let
    // it through.
    small.max_package_bytes = content_.size() - 1;
    for (const char* path : {"/pkg.bin", "/chunked/pkg.bin", "/endless"}) {
        events_.clear();
        const auto cut = download(small, update(path), {.timeout = 10s}, record_);
        ASSERT_FALSE(cut) << path;
        EXPECT_EQ(cut.error(), std::format("the response is larger than {} bytes", small.max_package_bytes)) << path;
        // Started and some chunks may already have been reported when the transfer is cut. What
        // must not follow is Finished, which tells the observer that the package is complete.
        EXPECT_FALSE(!events_.empty() && std::holds_alternative<DownloadFinished>(events_.back())) << path;
    }
}

TEST_F(Download, TheSignatureIsDecodedBeforeAnyByteIsFetched) {
    const MinisignKey other = make_minisign_key(keys_.path(), "other");
    serve("other.bin", "signed with another key");
    struct Case {
        const char* what;
        std::string signature;
        const char* error;
    };
    // The cases get further one by one: text that is not base64, base64 whose content is no
    // signature, and a well-formed signature by another key. A minisign signature names its key,
    // so even the last is found out without the package.
    const Case cases[] = {
        {"not base64", "not a signature!", "Invalid encoding in minisign data"},
        {"base64 of something else", base64("untrusted comment: x\nAAAA\n"), "Invalid encoding in minisign data"},
        {"another key's", sign_file(other, server_->root() / "other.bin", false),
         "The signature was created with a different key than the one provided"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case and compared after the download: an unchanged log proves that
        // no request reached the server.
        const std::string requests = server_->request_log();
        Update broken = update("/pkg.bin");
        broken.signature = c.signature;
        const auto refused = download(settings("/"), broken, {.timeout = 10s}, record_);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error(), c.error) << c.what;
        EXPECT_EQ(server_->request_log(), requests) << c.what << ": nothing was asked for";
        EXPECT_TRUE(events_.empty()) << c.what;
    }
}

TEST_F(Download, FailsOnAnErrorStatusWithoutEvents) {
    // The status is judged before Started is reported, so an observer does not see a download
    // begin that has no package to deliver.
    const auto bytes = download(settings("/"), update("/status/404"), {.timeout = 10s}, record_);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Download request failed with status: 404");
    EXPECT_TRUE(events_.empty());
}

TEST_F(Download, InstallsAVerifiedAppImageAndWritesNothingOtherwise) {
    TempDir install_dir;
    const fs::path appimage = install_dir / "Corvanta.AppImage";
    write_file(appimage, "old program", fs::perms(0755));
    const InstallEnvironment environment{.appimage = appimage};
    // One entry left in the folder means that no staging file or folder remains beside the
    // AppImage.
    const auto only_the_appimage = [&] {
        return std::distance(fs::directory_iterator(install_dir.path()), fs::directory_iterator()) == 1;
    };
    auto app_settings = settings("/");
    app_settings.package_kind = "appimage";

    // A signature over other bytes: the download completes, the install must not.
    serve("other.bin", "something else entirely");
    // Signed with the right key but over other.bin, so the signature decodes and the key matches.
    // The mismatch shows only once the downloaded bytes are verified, and the old program must
    // still be in place after that.
    Update tampered = update("/pkg.bin");
    tampered.signature = sign_file(key_, server_->root() / "other.bin", false);
    const auto refused = download_and_install(app_settings, tampered, {.timeout = 10s}, record_, environment);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The signature verification failed");
    EXPECT_EQ(read_file(appimage), "old program");
    EXPECT_TRUE(only_the_appimage());

    // The same call with the matching signature replaces the program, which shows that the refusal
    // above came from the signature and not from the setup.
    const auto installed =
        download_and_install(app_settings, update("/pkg.bin"), {.timeout = 10s}, record_, environment);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_bytes(appimage), content_);
    EXPECT_TRUE(only_the_appimage());
}

}  // namespace
