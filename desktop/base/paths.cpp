#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace corvanta::shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    // No HOME: fall back to the password database, as a login shell would.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> current_executable() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe;
}

fs::path resource_dir_for_executable(const fs::path& exe) {
    const fs::path dir = exe.parent_path();
    if (dir == "/usr/bin" || dir == "/usr/local/bin") return dir.parent_path() / "lib" / exe.filename();
    return dir;
}

PathService PathService::discover() {
    std::optional<fs::path> resources;
    if (auto exe = current_executable()) resources = resource_dir_for_executable(*exe);
    return PathService(find_home(), std::move(resources));
}

}  // namespace corvanta::shell
