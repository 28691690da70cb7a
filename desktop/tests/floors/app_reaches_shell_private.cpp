// The program's own code sees the shell's public headers, never its private
// state or GTK.
#include "shell_impl.hpp"
