// The shell hands the program's data on; what a version means is the updater's.
#include "updater/version.hpp"
