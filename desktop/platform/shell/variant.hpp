#pragma once
// Which variant of the executable this is. Each executable compiles
// variant.cpp with its own switches; nothing here may need GTK or WebKit,
// since the executables see only the shell's public floor.

namespace corvanta::shell {

struct BuildVariant {
    bool automation;    // WebDriver may drive the window (test builds only)
    bool fail_context;  // loading the application context fails (test builds only)
};
extern const BuildVariant kBuildVariant;

}  // namespace corvanta::shell
