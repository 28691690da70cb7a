// Update files after verification: the Debian package check, and the walk
// that finds the AppImage in a .tar.gz. The first byte picks the form; the
// tar form is compressed here so that the fuzzer works on the tar itself.

#include "../fuzz_input.hpp"

#include "base/files.hpp"

#include "updater/install.hpp"

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

using namespace corvanta;
namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> gzip(std::span<const unsigned char> bytes) {
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

// A running "AppImage" in a folder of its own; installs replace it there.
struct Installation {
    files::TempDir dir = files::TempDir::create_in(fs::temp_directory_path(), "corvanta-fuzz-archive-").value();
    const fs::path& root = dir.path();
    updater::InstallEnvironment environment;

    Installation() {
        std::ofstream(root / "Corvanta.AppImage") << "old";
        // No programs to find: nothing here may ever ask for a password.
        environment = {.search_path = (root / "no-programs").native(),
                       .appimage = root / "Corvanta.AppImage",
                       .temp_dirs = {root}};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Installation installation;
    if (size == 0) return 0;
    const std::span<const unsigned char> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: (void)updater::is_deb_package(rest); break;
        case 1: (void)updater::install_update("appimage", gzip(rest), {}, installation.environment); break;
        default: (void)updater::install_update("appimage", rest, {}, installation.environment); break;
    }
    return 0;
}
