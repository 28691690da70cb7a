/*
 * Finds the user's home, the program's resources and the other start-up paths from environment
 * variables, the password database and the executable's location. The discover() call feeds the
 * real environment and /proc/self/exe to resolve(), which fills a Locations once; the accessors
 * then only read it, working out fallbacks from the home directory on request. A lookup that fails
 * leaves its value absent or at its default, so nothing here reports an error.
 */
#include "base/paths.hpp"

#include "base/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace corvanta::shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_from_password_database() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        // pw_dir points into `buffer`, so the path must copy it before this function returns.
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// A variable set to an empty string counts as unset, so the caller's fallback applies.
std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Relative values are invalid by the base-directory rules and are ignored.
std::optional<fs::path> absolute_dir(std::optional<std::string> value) {
    if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
}

fs::path system_temp_dir() {
    std::error_code error;
    // Fails when the directory the environment names does not exist or is no directory.
    const fs::path dir = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : dir;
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
    // Only a direct parent matches: /usr/local/bin/app gives /usr/local/lib/app, while
    // /opt/app/app gives /opt/app.
    if (dir == "/usr/bin" || dir == "/usr/local/bin") return dir.parent_path() / "lib" / exe.filename();
    return dir;
}

PathService PathService::resolve(const Variables& variables, std::optional<fs::path> executable) {
    Locations found;
    // No HOME: fall back to the password database, as a login shell would.
    if (auto home = non_empty(variables("HOME")))
        found.home_dir = fs::path(*home);
    else
        found.home_dir = home_from_password_database();
    // Must precede the next line, which moves `executable` away.
    if (executable) found.resource_dir = resource_dir_for_executable(*executable);
    found.executable = std::move(executable);
    if (auto appimage = non_empty(variables("APPIMAGE"))) found.appimage = fs::path(*appimage);
    found.xdg_data_home = absolute_dir(variables("XDG_DATA_HOME"));
    found.xdg_cache_home = absolute_dir(variables("XDG_CACHE_HOME"));
    // Otherwise the default from Locations stays.
    if (auto path = non_empty(variables("PATH"))) found.search_path = std::move(*path);
    found.temp_dir = system_temp_dir();
    return PathService(std::move(found));
}

PathService PathService::discover() {
    // Initialised once, even with several threads calling; later changes to the environment are
    // not seen.
    static const PathService paths = resolve(env::get, current_executable());
    return paths;
}

std::optional<fs::path> PathService::program() const {
    if (locations_.appimage) return locations_.appimage;
    return locations_.executable;
}

std::optional<fs::path> PathService::data_home() const {
    if (locations_.xdg_data_home) return locations_.xdg_data_home;
    if (locations_.home_dir) return *locations_.home_dir / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> PathService::cache_home() const {
    if (locations_.xdg_cache_home) return locations_.xdg_cache_home;
    if (locations_.home_dir) return *locations_.home_dir / ".cache";
    return std::nullopt;
}

}  // namespace corvanta::shell
