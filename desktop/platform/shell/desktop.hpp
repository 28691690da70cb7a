#pragma once
// How the program stands towards the desktop: the name by which the desktop
// matches its windows to its launcher entry, and the desktop's light or dark
// preference, which the windows follow.

#include <string_view>

namespace corvanta::shell {

// Names the program after `identifier` (the application identifier): the
// Wayland application id and the X11 window class of every window. Call once
// GTK is initialised (it names the class after the executable as it starts)
// and before any window exists.
void adopt_desktop_identity(std::string_view identifier);

// Reads the desktop's colour scheme from the settings portal on the session
// bus, and keeps following it, without waiting for the bus. Without a portal,
// GTK's own default stays. Call on the UI thread once GTK is initialised.
void follow_color_scheme();

}  // namespace corvanta::shell
