// Build-time tool: prints the package version of the release version given
// as its argument, or fails when that is not a semantic version. The
// packaging names its packages with it; the updater uses the same function
// to know which package a release must come as.

#include "updater/package_version.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: corvanta-package-version <semantic version>\n", stderr);
        return 2;
    }
    const auto version = corvanta::updater::package_version(argv[1]);
    if (!version) {
        std::fprintf(stderr, "'%s' is not a semantic version\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", version->c_str());
    return 0;
}
