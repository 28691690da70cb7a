#pragma once
// How the program stands towards the desktop: the name by which the desktop
// matches its windows to its launcher entry.

#include <string_view>

namespace corvanta::shell {

// Names the program after `identifier` (the application identifier): the
// Wayland application id and the X11 window class of every window. Call
// before GTK opens the display.
void adopt_desktop_identity(std::string_view identifier);

}  // namespace corvanta::shell
