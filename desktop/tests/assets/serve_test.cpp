/*
 * Exercises serve(), percent_decode() and guess_media_type() on small inputs made in memory, with
 * no build step involved. Bodies are compressed with Brotli and gathered in a HandMadeSet, whose
 * set() turns them into the AssetSet that serve() searches and expands. The tests keep the builder
 * alive for as long as its set is in use.
 */
#include "assets/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace corvanta::assets {
namespace {

std::vector<unsigned char> brotli(std::string_view bytes) {
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
    std::vector<unsigned char> out(size);
    // `size` goes in as the room in `out` and comes back as the length written.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data()));
    // Unused bytes left after the stream would make the entry fail to expand, as the trailing byte
    // does in a test below.
    out.resize(size);
    return out;
}

// A set built by hand, each body naming its own key so that a test sees at
// once which entry a request landed on.
class HandMadeSet {
public:
    HandMadeSet& add(std::string key, std::string_view body) {
        keys_.push_back(std::move(key));
        data_.push_back(brotli(body));
        return *this;
    }
    // Takes the bytes as they are, so that a test can plant a damaged stream.
    HandMadeSet& add_raw(std::string key, std::vector<unsigned char> compressed) {
        keys_.push_back(std::move(key));
        data_.push_back(std::move(compressed));
        return *this;
    }
    // Starts from an empty list, so a second call does not repeat entries. They keep the order of
    // adding, so "/index.html" may come before "/404.html", unlike in the sorted embedded set.
    AssetSet set() {
        entries_.clear();
        for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
        return {entries_, {}};
    }

private:
    // Position i here and in data_ describes one entry, so both grow together. Appending to a
    // deque leaves references to earlier elements valid.
    std::deque<std::string> keys_;
    std::deque<std::vector<unsigned char>> data_;
    std::vector<Asset> entries_;
};

// Returned before set() is ever called, so no entries yet refer to the object being handed over.
HandMadeSet export_like() {
    HandMadeSet set;
    set.add("/index.html", "<!DOCTYPE html>index")
        .add("/404.html", "<!DOCTYPE html>404")
        .add("/nested/index.html", "<!DOCTYPE html>nested")
        .add("/app.js", "console.log('app')")
        .add("/route.txt", "route payload");
    return set;
}

TEST(Serve, FollowsTheFourStepRule) {
    HandMadeSet made = export_like();
    AssetSet set = made.set();
    struct Case {
        std::string_view request;
        std::string_view body;
        std::string_view media_type;
    };
    // "/%34%30%34" decodes to "/404", which is no key itself, and is answered by "/404.html".
    // "/nested" is answered by "/nested/index.html" in the same way, with or without its final
    // slash.
    const Case cases[] = {
        {"", "<!DOCTYPE html>index", "text/html"},
        {"/", "<!DOCTYPE html>index", "text/html"},
        {"/index", "<!DOCTYPE html>index", "text/html"},
        {"/404", "<!DOCTYPE html>404", "text/html"},
        {"/404/", "<!DOCTYPE html>404", "text/html"},
        {"/404.html", "<!DOCTYPE html>404", "text/html"},
        {"404", "<!DOCTYPE html>404", "text/html"},
        {"/%34%30%34", "<!DOCTYPE html>404", "text/html"},
        {"/nested", "<!DOCTYPE html>nested", "text/html"},
        {"/nested/", "<!DOCTYPE html>nested", "text/html"},
        {"/app.js", "console.log('app')", "text/javascript"},
        {"/route.txt", "route payload", "text/plain"},
        {"/unknown", "<!DOCTYPE html>index", "text/html"},
        // Only one trailing "/" goes, so "404/" is not a key and the boot document answers.
        {"/404//", "<!DOCTYPE html>index", "text/html"},
        // A decoded path is a key, never a file path: nothing outside the set is reachable.
        {"/%2E%2E/%2E%2E/etc/passwd", "<!DOCTYPE html>index", "text/html"},
        {"/../404", "<!DOCTYPE html>index", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve(set, c.request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, c.body);
        EXPECT_EQ(served->media_type, c.media_type);
    }
}

// The 404 page does not step in for an unknown route: without "/index.html" the result is empty.
TEST(Serve, WithoutTheBootDocumentOnlyExactRoutesAnswer) {
    HandMadeSet made;
    made.add("/404.html", "404");
    AssetSet set = made.set();
    EXPECT_FALSE(serve(set, "/unknown"));
    EXPECT_FALSE(serve(set, "/"));
    ASSERT_TRUE(serve(set, "/404"));
    EXPECT_EQ(serve(set, "/404")->body, "404");
    EXPECT_FALSE(serve(AssetSet{}, "/"));
}

TEST(Serve, AnEntryThatDoesNotExpandServesNothing) {
    std::vector<unsigned char> whole = brotli("<!DOCTYPE html>index");
    // One byte short, so the stream ends before the decoder has finished.
    std::vector<unsigned char> cut(whole.begin(), whole.end() - 1);
    std::vector<unsigned char> trailing = whole;
    // The stream itself is complete here, but a byte is left over, and that must count as a
    // failure too.
    trailing.push_back('x');
    for (const auto& bytes : {cut, trailing, std::vector<unsigned char>{0xff, 0xff, 0xff}}) {
        HandMadeSet made;
        made.add_raw("/index.html", bytes);
        // "/" would find "/index.html", so an empty result can only come from the failed
        // expansion.
        EXPECT_FALSE(serve(made.set(), "/"));
    }
}

TEST(Serve, ExpandsLargeBinaryBodies) {
    // Larger than one decoding step, with every byte value in it.
    std::string body;
    uint32_t state = 1;
    for (int i = 0; i < 300'000; ++i) {
        // Unsigned arithmetic wraps at 32 bits, and the fixed start gives the same body on every
        // run. The top byte is taken because the low bits of such a generator repeat quickly. The
        // first state is 1015568748, which yields the byte 60.
        state = state * 1664525u + 1013904223u;
        body.push_back(static_cast<char>(state >> 24));
    }
    HandMadeSet made;
    made.add("/index.html", "x").add("/blob.bin", body);
    auto served = serve(made.set(), "/blob.bin");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, body);
    EXPECT_EQ(served->media_type, "application/octet-stream");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    // A "%" without two hex digits after it stays, and decoding resumes at the next character: in
    // "%%41" the first "%" is kept and "%41" becomes "A". The NUL case needs a counted string,
    // since a plain literal would end at once.
    const std::pair<std::string_view, std::string> cases[] = {
        {"%41", "A"},
        {"a%2fb", "a/b"},
        {"%2F", "/"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"%41%", "A%"},
        {"plain", "plain"},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << input;
}

TEST(GuessMediaType, ByNameThenContent) {
    const std::string_view html = "<!DOCTYPE html><html><body>hi</body></html>";
    // The lengths are given because the bytes contain NULs. Without the 16, this view would stop
    // after the first 8 bytes.
    const std::string_view png = std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string_view binary = std::string_view("\x01\x02\x03\xff\xfe\x00\x10", 7);
    struct Case {
        std::string_view key, body, expected;
    };
    // Empty bodies in the first group leave only the name to decide, and "/SHOUT.HTML" shows that
    // case is ignored. With neither a known extension nor content, the answer is the generic
    // binary type.
    const Case cases[] = {
        {"/index.html", "", "text/html"},
        {"/_next/static/css/app.css", "", "text/css"},
        {"/_next/static/chunks/main.js", "", "text/javascript"},
        {"/module.mjs", "", "text/javascript"},
        {"/data.json", "", "application/json"},
        {"/logo.svg", "", "image/svg+xml"},
        {"/route.txt", "", "text/plain"},
        {"/font.woff2", "", "font/woff2"},
        {"/icon.png", "", "image/png"},
        {"/SHOUT.HTML", "", "text/html"},
        // The name wins over the content.
        {"/page.txt", html, "text/plain"},
        // Without a known extension the content decides.
        {"/dashboard", html, "text/html"},
        {"/picture", png, "image/png"},
        {"/notes", "just some words\n", "text/plain"},
        {"/blob.unknownext", binary, "application/octet-stream"},
        {"/blob", binary, "application/octet-stream"},
        {"/empty", "", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(guess_media_type(c.key, c.body), c.expected) << c.key;
}

}  // namespace
}  // namespace corvanta::assets
