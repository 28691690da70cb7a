#pragma once
// The release document that the update feed serves, parsed and checked.

#include "base/result.hpp"
#include "updater/version.hpp"

#include "base/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanta::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct RemoteRelease {
    Version version;
    std::optional<std::string> notes;
    // Kept as received once it has been checked to be an RFC 3339 date and time.
    std::optional<std::string> pub_date;
    // Either one download for every target (a document without `platforms`)
    // or one per target key.
    std::variant<PlatformEntry, std::map<std::string, PlatformEntry>> downloads;
};

// Fails with a text that says what in the document is wrong.
[[nodiscard]] Result<RemoteRelease> parse_release(const Json& document);

// Parses the body of a feed answer; a body that is not JSON fails with the
// JSON reader's own description.
[[nodiscard]] Result<Json> parse_json_text(std::string_view body);

// True for "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)" with every field in range.
bool is_rfc3339_date_time(std::string_view text);

// The target keys this build looks for, in order: "linux-x86_64-{kind}" when
// the package kind is known, then "linux-x86_64".
std::vector<std::string> fallback_targets(std::string_view package_kind);

// The download for this build: the forced target when one is given, else the
// first fallback target present.
[[nodiscard]] Result<PlatformEntry> select_download(const RemoteRelease& release,
                                                    const std::optional<std::string>& forced_target,
                                                    std::string_view package_kind);

}  // namespace corvanta::updater
