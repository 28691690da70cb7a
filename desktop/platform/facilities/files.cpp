/*
 * Reads and writes whole files through POSIX descriptors and turns failures into results carrying
 * the system's error text.
 */
#include "facilities/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvanta::facilities {

namespace {

// Closes the descriptor on every early return.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string error_text(const std::error_code& error) {
    // On POSIX both categories hold errno values, so the number can go to the same text function
    // as errno; other categories supply their own message.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(os_error_text(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            // A signal interrupted the call before any data was transferred, so it is simply
            // retried.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

Status write_file(const std::filesystem::path& path, std::string_view text) {
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) return fail(os_error_text(errno));
    while (!text.empty()) {
        const ssize_t n = ::write(file.fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write may take only part of the data: if 4096 of 10000 bytes went out, the next round
        // sends the other 5904.
        text.remove_prefix(static_cast<size_t>(n));
    }
    // A failed close can be the first report of a failed write (NFS, full disk).
    const int fd = file.fd;
    // Cleared before closing so the destructor does not close the same number again, which another
    // thread may have been given by then.
    file.fd = -1;
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}

Status create_directories(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(error_text(error));
    return {};
}

}  // namespace corvanta::facilities
