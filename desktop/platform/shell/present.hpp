#pragma once

#include <gtk/gtk.h>

namespace corvanta::shell {

// Raises a window and gives it the input focus on behalf of a request that
// came from outside the window (another start of the program, a link).
void present_now(GtkWindow* window);

}  // namespace corvanta::shell
