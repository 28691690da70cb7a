#pragma once
// The application handle that hooks, commands and the supervisor receive.
// It is cheap to copy. Code that only needs paths (the supervisor) can be
// given a handle with no running shell behind it, which is how it is tested.

#include "base/paths.hpp"

#include <memory>

namespace corvanta::shell {

class Shell;  // the running GTK shell; see platform/shell/shell_impl.hpp

class AppHandle {
public:
    explicit AppHandle(PathService paths, Shell* shell = nullptr)
        : paths_(std::make_shared<const PathService>(std::move(paths))), shell_(shell) {}

    const PathService& path() const { return *paths_; }

    // Null when there is no running shell (tests of display-free code).
    Shell* shell() const { return shell_; }

private:
    std::shared_ptr<const PathService> paths_;
    Shell* shell_;
};

}  // namespace corvanta::shell
