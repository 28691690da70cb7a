// Request paths under the asset scheme: whatever a page asks for, the answer
// is one of the compiled-in entries (or the boot document), never anything else.

#include "../fuzz_input.hpp"

#include "assets/assets.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace corvanta;

namespace {

// Entry i is keys[i] with bodies[i], held brotli-compressed in compressed[i], so the arrays must
// keep the same length and order.
struct Fixture {
    std::array<std::string_view, 5> keys{"/index.html", "/app.js", "/nested/index.html", "/data", "/404.html"};
    std::array<std::string_view, 5> bodies{"<!doctype html><title>boot</title>", "export const x = 1;\n",
                                           "<p>nested</p>", "%PDF-1.4\n", ""};
    std::vector<std::vector<unsigned char>> compressed;
    std::vector<assets::Asset> entries;
    assets::AssetSet set;

    Fixture() {
        for (size_t i = 0; i < keys.size(); ++i) {
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bodies[i].size()) + 16);
            // Goes in as the room in out and comes back as the bytes written, to which out is then
            // cut.
            size_t length = out.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bodies[i].size(),
                                  reinterpret_cast<const uint8_t*>(bodies[i].data()), &length, out.data());
            out.resize(length);
            compressed.push_back(std::move(out));
        }
        for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], compressed[i]});
        set = {.entries = entries, .script_hashes = {}};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept, so compression runs once per process; being const, no
    // input changes what the next one sees.
    static const Fixture fixture;
    const std::string_view path = fuzz::text_of(data, size);
    const auto served = assets::serve(fixture.set, path);
    // Must come before the next check, which reads served->body.
    fuzz::require(served.has_value(), "the boot document answers every miss");
    // Compares text with the uncompressed bodies, so serve has to undo the compression; an empty
    // answer matches the last body.
    fuzz::require(std::ranges::find(fixture.bodies, served->body) != fixture.bodies.end(),
                  "only compiled-in entries are served");
    (void)assets::guess_media_type(path, path);
    return 0;
}
