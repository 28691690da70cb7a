#include "base/files.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <utility>

namespace corvanta::files {

namespace fs = std::filesystem;

namespace {

// Everything `file` has left, or an error once it holds more than `limit` bytes.
Result<std::string> read_to_end(int file, size_t limit) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (static_cast<size_t>(n) > limit - text.size()) return fail(std::format("larger than {} bytes", limit));
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

Result<std::string> read(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(os_error_text(errno));
    return read_to_end(file.get(), std::string().max_size());
}

Result<std::string> read_regular(const fs::path& path, size_t max_bytes) {
    const auto refuse = [max_bytes](const struct stat& info) -> Status {
        if (!S_ISREG(info.st_mode)) return fail("not a regular file");
        if (static_cast<uintmax_t>(info.st_size) > max_bytes)
            return fail(std::format("larger than {} bytes", max_bytes));
        return {};
    };
    // A device is not even opened: for some, opening alone does something.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
    CORVANTA_TRY(refuse(info));
    // Non-blocking, so that a FIFO put in the file's place meanwhile cannot
    // hold the open; what was opened is judged again, and the read stops at
    // the limit should the file grow.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return fail(os_error_text(errno));
    if (::fstat(file.get(), &info) != 0) return fail(os_error_text(errno));
    CORVANTA_TRY(refuse(info));
    return read_to_end(file.get(), max_bytes);
}

std::optional<std::string> read_utf8(const fs::path& path) {
    auto text = read(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

Result<UniqueFd> open_for_writing(const fs::path& path, const WriteOptions& options) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
    UniqueFd file(::open(path.c_str(), flags, options.mode));
    if (!file) return fail(os_error_text(errno));
    return file;
}

Status write(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
    UniqueFd file = CORVANTA_TRY(open_for_writing(path, options));
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (options.sync && ::fsync(file.get()) != 0) return fail(os_error_text(errno));
    if (options.exact_mode && ::fchmod(file.get(), options.mode) != 0) return fail(os_error_text(errno));
    // A failed close can be the first report of a failed write (NFS, full disk).
    if (::close(file.release()) != 0) return fail(os_error_text(errno));
    return {};
}

Status create_directories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return fail(os_error_text(error));
    return {};
}

Status create_directories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return fail(os_error_text(ENOTDIR));
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    if (dir.has_parent_path() && dir.parent_path() != dir) CORVANTA_TRY(create_directories(dir.parent_path(), mode));
    // Made with no access for others at all, then given the mode exactly: the
    // umask can only take permissions away, and this must not depend on it.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};  // another process made it meanwhile
        return fail(os_error_text(errno));
    }
    if (::chmod(dir.c_str(), mode) != 0) return fail(os_error_text(errno));
    return {};
}

Result<TempDir> TempDir::create_in(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
    return TempDir(fs::path(std::move(pattern)));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

}  // namespace corvanta::files
