#include "desktop.hpp"

#include <gtk/gtk.h>

#include <string>

namespace corvanta::shell {

// A Wayland desktop matches a window to its launcher entry by the window's
// application id, which GTK takes from the program name; an X11 desktop
// matches the entry's StartupWMClass with the window class, which GTK takes
// from the program class. Both are the application identifier, which also
// names the launcher entry and the icon. Left alone, GTK would name the
// program after its executable file.
void adopt_desktop_identity(std::string_view identifier) {
    const std::string id(identifier);
    g_set_prgname(id.c_str());
    gdk_set_program_class(id.c_str());
}

}  // namespace corvanta::shell
