#pragma once
// The shell's path service: where the user's home is and where the program's
// resources live. Both are resolved once, at start, and may be absent.

#include <filesystem>
#include <optional>

namespace corvanta::shell {

class PathService {
public:
    PathService(std::optional<std::filesystem::path> home_dir,
                std::optional<std::filesystem::path> resource_dir)
        : home_dir_(std::move(home_dir)), resource_dir_(std::move(resource_dir)) {}

    // The running process's view: HOME (or the password database), and the
    // resource directory derived from the executable's location.
    static PathService discover();

    const std::optional<std::filesystem::path>& home_dir() const { return home_dir_; }
    const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }

private:
    std::optional<std::filesystem::path> home_dir_;
    std::optional<std::filesystem::path> resource_dir_;
};

// The resource directory of an executable at `exe`: an installed program
// (anything under /usr/bin) keeps its resources in /usr/lib/<its file name>;
// a program run from a build tree finds them right beside itself.
std::filesystem::path resource_dir_for_executable(const std::filesystem::path& exe);

// The running executable's own path (/proc/self/exe), if it can be read.
std::optional<std::filesystem::path> current_executable();

}  // namespace corvanta::shell
