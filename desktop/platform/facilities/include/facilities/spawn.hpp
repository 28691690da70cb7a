#pragma once
// Runs a desktop tool to completion. Used for the few outside programs the
// facilities call (update-desktop-database, xdg-mime).

#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::facilities {

// Runs argv[0] (looked up in `search_path`, which also becomes its PATH) with
// the rest as its arguments, with no shell in between, standard input from
// /dev/null and none of our other descriptors, and waits for it. An error when it cannot be started or does
// not exit with status 0; the error carries what the program wrote to its
// standard error.
Status run_program(const std::vector<std::string>& argv, std::string_view search_path);

}  // namespace corvanta::facilities
