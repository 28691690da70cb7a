#pragma once
// The menu bar in GTK: built from the program's description once per window,
// and the standard items carried out on that window.

#include "shell/menu.hpp"

#include <gtk/gtk.h>

#include <functional>

namespace corvanta::shell {

class Window;

// A new menu bar widget (floating) for one window. `on_activate` runs on the
// UI thread with the item the user picked; it must stay callable as long as
// the widget lives.
GtkWidget* create_menu_bar(const MenuBar& bar, std::function<void(const MenuItem&)> on_activate);

// Carries out a standard item on `window`.
void carry_out(Window& window, const MenuItem& item);

}  // namespace corvanta::shell
