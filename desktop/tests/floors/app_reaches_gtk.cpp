// GTK and WebKit belong to the shell alone.
#include <gtk/gtk.h>
