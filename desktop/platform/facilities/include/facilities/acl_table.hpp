#pragma once
// The resolved grant table, generated at build time from desktop/permissions
// and desktop/capabilities by corvanta_grant_table. Only acl.cpp and
// opener.cpp read it; everything else goes through their functions.

#include <span>
#include <string_view>

namespace corvanta::acl::table {

// One grant of a command. The generator accepts only capabilities for the
// local origin and without webview patterns, so a grant is just the window
// label pattern it applies to.
struct Grant {
    std::string_view window;
};

// One URL pattern of a facility's scope, allowed or denied.
struct ScopeEntry {
    std::string_view facility;
    std::string_view url;
    bool allow;
};

// Granted command names, sorted, and the grants of each at the same index.
std::span<const std::string_view> names();
std::span<const std::span<const Grant>> grants();

std::span<const ScopeEntry> scope();

}  // namespace corvanta::acl::table
