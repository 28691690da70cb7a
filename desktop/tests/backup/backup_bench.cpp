// Keeps one copy of a data directory, as an update does, for bench/backup.sh:
//   backup_bench <data directory> <version>
// Prints one JSON line: the copy's folder, its bytes, the bytes shared with
// the data (reflinks), the progress calls, and the seconds the copy took.
#include "backup/backup.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: backup_bench <data directory> <version>\n");
        return 2;
    }
    uint64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto kept = corvanta::backup::keep_copy(argv[1], argv[2], [&calls](uint64_t, uint64_t) { ++calls; });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!kept) {
        std::fprintf(stderr, "%s\n", kept.error().c_str());
        return 1;
    }
    if (!kept->has_value()) {
        std::fprintf(stderr, "nothing to copy in %s\n", argv[1]);
        return 1;
    }
    const corvanta::Json line = {{"folder", (*kept)->folder.native()},
                                 {"bytes", (*kept)->bytes},
                                 {"reflinkedBytes", (*kept)->reflinked_bytes},
                                 {"progressCalls", calls},
                                 {"seconds", took.count()}};
    std::printf("%s\n", corvanta::to_text(line).c_str());
    return 0;
}
