// Update files after verification: the Debian package check, and the walk
// that finds the AppImage in a .tar.gz. The first byte picks the form; the
// tar form is compressed here so that the fuzzer works on the tar itself.
// Everything stays in memory: installing the AppImage found is the same few
// file operations whatever the input, and the install tests cover them.

#include "../fuzz_input.hpp"

#include "updater/archive.hpp"

#include <zlib.h>

#include <span>
#include <vector>

using namespace corvanta;

namespace {

// The smallest window and state zlib allows: the stream needs to be valid,
// not small, and a full-size state (a quarter of a mebibyte, zeroed afresh)
// was most of what an input cost.
std::vector<unsigned char> gzip(std::span<const unsigned char> bytes) {
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 16 + 9, 1, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&stream, bytes.size()) + 32);
    stream.next_in = const_cast<unsigned char*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

bool lies_within(std::span<const unsigned char> part, std::span<const unsigned char> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_appimage_in(std::span<const unsigned char> update) {
    std::vector<unsigned char> unpacked;
    const auto found = updater::appimage_in_update(update, unpacked);
    if (!found) {
        fuzz::require_sendable(found.error());
        return;
    }
    fuzz::require(lies_within(*found, update) || lies_within(*found, unpacked),
                  "the AppImage found lies within the update or what it unpacked to");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const unsigned char> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: (void)updater::is_deb_package(rest); break;
        case 1: check_appimage_in(gzip(rest)); break;
        default: check_appimage_in(rest); break;
    }
    return 0;
}
