#include "base/files.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace corvanta::files {

namespace fs = std::filesystem;

Result<std::string> read(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(os_error_text(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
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
