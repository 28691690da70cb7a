/*
 * Decides whether a caller may run a command by a binary search in the sorted name table; the
 * position found there also picks the window patterns to match.
 */
#include "facilities/acl.hpp"

#include "facilities/acl_table.hpp"
#include "facilities/glob.hpp"

#include <algorithm>
#include <string>

namespace corvanta::acl {

Status check_command(std::string_view command, const Caller& caller) {
    if (command == kChannelFetchCommand && caller.local_origin) return {};
    const auto names = table::names();
    // This finds the first name not less than the command, so the equality test below is what
    // turns away unlisted names.
    const auto found = std::ranges::lower_bound(names, command);
    // Every grant is for the local origin: pages from anywhere else get nothing.
    if (found != names.end() && *found == command && caller.local_origin) {
        for (const table::Grant& grant : table::grants()[static_cast<size_t>(found - names.begin())]) {
            if (facilities::glob_match(grant.window, caller.window_label)) return {};
        }
    }
    return fail("Command " + std::string(command) + " not allowed by ACL");
}

std::span<const std::string_view> granted_commands() { return table::names(); }

}  // namespace corvanta::acl
