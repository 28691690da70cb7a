#include "tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvanta::backup::detail {

namespace {

// A file's contents go over in pieces of this size, so the progress moves
// during a large plain copy.
constexpr size_t kChunk = 8u << 20;
constexpr size_t kBufferSize = 1u << 20;

uint64_t round_up(uint64_t bytes, uint64_t block) { return (bytes + block - 1) / block * block; }

// The errors with which a file system says it cannot do a kind of copy at
// all (as opposed to failing at it): the next kind is tried instead.
bool unsupported(int errnum) {
    return errnum == EOPNOTSUPP || errnum == ENOTTY || errnum == ENOSYS || errnum == EXDEV || errnum == EINVAL;
}

Status os_failure() { return fail(os_error_text(errno)); }

}  // namespace

Result<UniqueFd> open_quietly(int dir, const std::string& name, int flags) {
    flags |= O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    UniqueFd file(::openat(dir, name.c_str(), flags | O_NOATIME));
    if (!file && errno == EPERM) file = UniqueFd(::openat(dir, name.c_str(), flags));
    if (!file) return fail(os_error_text(errno));
    return file;
}

Result<std::vector<std::string>> list_folder(int dir) {
    // The listing gets a descriptor of its own: closedir closes it.
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return fail(os_error_text(errno));
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
        const int errnum = errno;
        ::close(listed);
        return fail(os_error_text(errnum));
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int errnum = errno;
    ::closedir(stream);
    if (errnum != 0) return fail(os_error_text(errnum));
    return names;
}

Status measure(int dir, const std::string& name, uint64_t block_size, Measure& into) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure();
    switch (info.st_mode & S_IFMT) {
        case S_IFREG: {
            const auto size = static_cast<uint64_t>(info.st_size);
            into.file_bytes += size;
            // A sparse file is counted whole: a copy in the kernel or by
            // reading and writing fills its holes.
            into.disk_bytes += round_up(std::max(size, static_cast<uint64_t>(info.st_blocks) * 512), block_size);
            return {};
        }
        case S_IFLNK: into.disk_bytes += block_size; return {};
        case S_IFDIR: {
            into.disk_bytes += block_size;
            const UniqueFd folder = CORVANTA_TRY(open_quietly(dir, name, O_DIRECTORY));
            for (const auto& child : CORVANTA_TRY(list_folder(folder.get())))
                CORVANTA_TRY(measure(folder.get(), child, block_size, into));
            return {};
        }
        default: return {};
    }
}

TreeCopier::TreeCopier(uint64_t total_bytes, const Progress& progress)
    : total_(total_bytes), progress_(progress), buffer_(kBufferSize) {}

Status TreeCopier::copy(int from, int to, const std::string& name) { return copy_entry(from, to, name, name); }

Status TreeCopier::failed(const std::string& relative, int errnum) {
    failed_at_ = relative;
    return fail(os_error_text(errnum));
}

void TreeCopier::advance(uint64_t bytes) {
    copied_ += bytes;
    const uint64_t done = std::min(copied_, total_);
    if (progress_ && done - reported_ >= std::max<uint64_t>(total_ / 200, 1)) {
        reported_ = done;
        progress_(done, total_);
    }
}

Status TreeCopier::copy_entry(int from, int to, const std::string& name, const std::string& relative) {
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failed(relative, errno);
    switch (info.st_mode & S_IFMT) {
        case S_IFREG: return copy_file(from, to, name, relative);
        case S_IFDIR: return copy_folder(from, to, name, relative);
        case S_IFLNK: return copy_link(from, to, name, relative, info);
        // A socket or a FIFO holds no data of its own, and a device is no
        // part of a knowledge base.
        default: return {};
    }
}

Status TreeCopier::copy_file(int from, int to, const std::string& name, const std::string& relative) {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    auto in = open_quietly(from, name, O_NONBLOCK);
    if (!in) {
        failed_at_ = relative;
        return fail(in.error());
    }
    struct stat info {};
    if (::fstat(in->get(), &info) != 0) return failed(relative, errno);
    if (!S_ISREG(info.st_mode)) return {};

    const UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed(relative, errno);
    if (auto copied = copy_contents(in->get(), out.get(), static_cast<uint64_t>(info.st_size)); !copied) {
        failed_at_ = relative;
        return copied;
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(out.get(), info.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0)
        return failed(relative, errno);
    return {};
}

Status TreeCopier::copy_contents(int in, int out, uint64_t size) {
    if (try_clone_) {
        if (::ioctl(out, FICLONE, in) == 0) {
            reflinked_ += size;
            advance(size);
            return {};
        }
        if (!unsupported(errno)) return os_failure();
        try_clone_ = false;
    }
    bool started = false;
    while (try_copy_range_) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
        if (n > 0) {
            started = true;
            advance(static_cast<uint64_t>(n));
            continue;
        }
        if (n == 0 && (started || size == 0)) return {};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !unsupported(errno)) return os_failure();
        // Refused, or nothing copied from a file that has bytes (some file
        // systems answer so): reading and writing takes over from the same
        // offsets.
        try_copy_range_ = false;
    }
    for (;;) {
        const ssize_t n = ::read(in, buffer_.data(), buffer_.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure();
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer_.data() + written, static_cast<size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                return os_failure();
            }
            written += w;
        }
        advance(static_cast<uint64_t>(n));
    }
}

Status TreeCopier::copy_folder(int from, int to, const std::string& name, const std::string& relative) {
    auto source = open_quietly(from, name, O_DIRECTORY);
    if (!source) {
        failed_at_ = relative;
        return fail(source.error());
    }
    struct stat info {};
    if (::fstat(source->get(), &info) != 0) return failed(relative, errno);
    // Ours alone until its contents are in; its own mode comes last, so a
    // read-only folder can be filled.
    if (::mkdirat(to, name.c_str(), 0700) != 0) return failed(relative, errno);
    const UniqueFd target(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return failed(relative, errno);

    auto names = list_folder(source->get());
    if (!names) {
        failed_at_ = relative;
        return fail(names.error());
    }
    for (const auto& child : *names)
        CORVANTA_TRY(copy_entry(source->get(), target.get(), child, relative + "/" + child));

    // The times last of all: every entry made inside changed them.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(target.get(), info.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0)
        return failed(relative, errno);
    return {};
}

Status TreeCopier::copy_link(int from, int to, const std::string& name, const std::string& relative,
                             const struct stat& info) {
    // The target's text, as it is: the link is never followed.
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
        if (n < 0) return failed(relative, errno);
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), to, name.c_str()) != 0) return failed(relative, errno);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return failed(relative, errno);
    return {};
}

Status remove_tree(int dir, const std::string& name) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Status{} : os_failure();
    if (S_ISDIR(info.st_mode)) {
        // Emptying a folder takes write and search rights on it.
        if ((info.st_mode & 0700) != 0700 && ::fchmodat(dir, name.c_str(), (info.st_mode & 07777) | 0700, 0) != 0)
            return os_failure();
        const UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return os_failure();
        for (const auto& child : CORVANTA_TRY(list_folder(folder.get())))
            CORVANTA_TRY(remove_tree(folder.get(), child));
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return os_failure();
    return {};
}

}  // namespace corvanta::backup::detail
