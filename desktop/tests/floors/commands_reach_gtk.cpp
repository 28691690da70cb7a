// The command grammar is display-free, so the fuzz target can link it.
#include <gtk/gtk.h>
