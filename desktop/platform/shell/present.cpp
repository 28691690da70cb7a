// Kept apart from the rest of the shell: the X11 header defines names such
// as Status as macros.
#include "present.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace corvanta::shell {

// Focus-stealing prevention weighs an activation request by its timestamp.
// GTK's own choice is the time of the last input our window received, which
// after a second start is older than whatever the user did elsewhere since,
// and a window manager that enforces the prevention strictly refuses it; the
// X server's current time is the time of the request itself.
void present_now(GtkWindow* window) {
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
        // The server's time comes back as a property change, which must be
        // selected or the wait for it never ends.
        gdk_window_set_events(surface,
                              static_cast<GdkEventMask>(gdk_window_get_events(surface) | GDK_PROPERTY_CHANGE_MASK));
        time = gdk_x11_get_server_time(surface);
    }
#endif
    gtk_window_present_with_time(window, time);
}

}  // namespace corvanta::shell
