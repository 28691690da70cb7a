#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvanta {

namespace {

// The lines of failures the program survives start with this, so they can be
// told from its children's in a shared log.
constexpr std::string_view kPrefix = "[corvanta-desktop] ";

}  // namespace

void write_error_line(std::string_view text) {
    const int saved_errno = errno;  // a caller may still be about to read it
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    // A pipe takes a short line whole; only a line longer than that, or a
    // signal, leaves a rest to write.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // nowhere to report that standard error is gone
        rest.remove_prefix(static_cast<size_t>(written));
    }
    errno = saved_errno;
}

void log_line(std::string_view text) {
    std::string line;
    line.reserve(kPrefix.size() + text.size());
    line.append(kPrefix).append(text);
    write_error_line(line);
}

}  // namespace corvanta
