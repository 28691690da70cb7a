// The display-free floor sees nothing of the shell.
#include "shell/shell.hpp"
