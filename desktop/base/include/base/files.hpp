#pragma once
// Whole-file reads and writes, folders and temporary directories, with
// system error texts.

#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::files {

[[nodiscard]] Result<std::string> read(const std::filesystem::path& path);

// The whole of a regular file of at most `max_bytes`, symbolic links
// followed. Anything else is refused unread: a FIFO can stall the reader for
// as long as nobody writes, and a device or an oversized file can feed it
// without end.
[[nodiscard]] Result<std::string> read_regular(const std::filesystem::path& path, size_t max_bytes);

// The whole file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path);

struct WriteOptions {
    // Permissions of a file that is created, reduced by the umask unless
    // `exact_mode` asks for them as they are.
    mode_t mode = 0644;
    bool exact_mode = false;
    // Refuse a file that already exists instead of truncating it.
    bool exclusive = false;
    // On disk before the write reports success.
    bool sync = false;
};

// Opens `path` for writing, created or truncated (or only created, when
// exclusive), close-on-exec.
[[nodiscard]] Result<UniqueFd> open_for_writing(const std::filesystem::path& path, const WriteOptions& options = {});

// Writes `bytes` as the whole content of `path`.
[[nodiscard]] Status write(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {});

// Creates `dir` and its missing parents.
[[nodiscard]] Status create_directories(const std::filesystem::path& dir);
// The same, each folder it makes getting exactly `mode` whatever the umask;
// folders that exist already keep theirs.
[[nodiscard]] Status create_directories(const std::filesystem::path& dir, mode_t mode);

// A directory of our own that disappears with everything in it.
class TempDir {
public:
    // A new directory "{prefix}XXXXXX" in `parent`, open to us alone.
    [[nodiscard]] static Result<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

}  // namespace corvanta::files
