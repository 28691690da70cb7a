#pragma once
// The application handle that hooks, commands and the supervisor receive.
// It is cheap to copy. Code that only needs paths (the supervisor) can be
// given a handle with no running shell behind it, which is how it is tested.

#include "base/paths.hpp"

#include <memory>

namespace corvanta {

namespace shell {
class Shell;  // the running GTK shell; see platform/shell/shell_impl.hpp
}

class AppHandle {
public:
    explicit AppHandle(shell::PathService paths, shell::Shell* shell = nullptr)
        : paths_(std::make_shared<const shell::PathService>(std::move(paths))), shell_(shell) {}

    const shell::PathService& path() const { return *paths_; }

    // Null when there is no running shell (tests of display-free code).
    shell::Shell* shell() const { return shell_; }

private:
    std::shared_ptr<const shell::PathService> paths_;
    shell::Shell* shell_;
};

}  // namespace corvanta
