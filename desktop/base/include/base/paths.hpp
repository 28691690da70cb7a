#pragma once
// The shell's path service: where the user's home and the program's
// resources are, what runs us, and the folders and search path the
// environment names. All of it is found once, at start, and any of it may be
// absent.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::shell {

// Where programs are looked up when the environment names no search path.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What the path service knows. The running program's values come from
// PathService::discover(); tests fill in what they need.
struct Locations {
    std::optional<std::filesystem::path> home_dir;
    std::optional<std::filesystem::path> resource_dir;
    // Our executable as it was at start. An update may replace the file, and
    // the system then reports the running one as "(deleted)".
    std::optional<std::filesystem::path> executable;
    // The AppImage file we run from, if we do.
    std::optional<std::filesystem::path> appimage;
    // The XDG base directories, only when the environment gives them as
    // absolute paths.
    std::optional<std::filesystem::path> xdg_data_home;
    std::optional<std::filesystem::path> xdg_cache_home;
    std::filesystem::path temp_dir = "/tmp";
    std::string search_path = std::string(kDefaultSearchPath);
};

class PathService {
public:
    // A variable of the environment by name; nothing when it is not set.
    using Variables = std::function<std::optional<std::string>(std::string_view)>;

    explicit PathService(Locations locations = {}) : locations_(std::move(locations)) {}

    // This process's paths, found on the first call (the shell makes that
    // call at start) and kept from then on.
    static PathService discover();

    // The rules discover() applies, to any environment and executable: HOME
    // (or the password database), APPIMAGE, XDG_DATA_HOME, XDG_CACHE_HOME and
    // PATH, and the resource directory beside or below the executable.
    static PathService resolve(const Variables& variables, std::optional<std::filesystem::path> executable);

    const std::optional<std::filesystem::path>& home_dir() const { return locations_.home_dir; }
    const std::optional<std::filesystem::path>& resource_dir() const { return locations_.resource_dir; }
    const std::optional<std::filesystem::path>& executable() const { return locations_.executable; }
    const std::optional<std::filesystem::path>& appimage() const { return locations_.appimage; }

    // What the desktop starts to run this installation: the AppImage file
    // when we run from one, otherwise our executable.
    std::optional<std::filesystem::path> program() const;

    // The XDG data and cache homes: the environment's absolute value, else
    // ~/.local/share and ~/.cache.
    std::optional<std::filesystem::path> data_home() const;
    std::optional<std::filesystem::path> cache_home() const;

    // The system's folder for temporary files.
    const std::filesystem::path& temp_dir() const { return locations_.temp_dir; }

    // PATH, or the default search path when it is unset or empty.
    const std::string& search_path() const { return locations_.search_path; }

private:
    Locations locations_;
};

// The resource directory of an executable at `exe`: an installed program
// (anything under /usr/bin) keeps its resources in /usr/lib/<its file name>;
// a program run from a build tree finds them right beside itself.
std::filesystem::path resource_dir_for_executable(const std::filesystem::path& exe);

// The running executable's own path (/proc/self/exe), read now.
std::optional<std::filesystem::path> current_executable();

}  // namespace corvanta::shell
