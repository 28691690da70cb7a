/*
 * Turns the text of a release document into a RemoteRelease and picks the download to use from it.
 * parse_json_text yields the JSON value, parse_release checks it field by field, and
 * select_download chooses among the entries that were kept. The downloads member holds either one
 * PlatformEntry, when the document has no `platforms`, or a map from platform name to entry, and
 * select_download branches on which it is. The first failed check ends the work with an error
 * text, so a half-filled release is never returned.
 */
#include "updater/release.hpp"

#include <curl/curl.h>

#include <format>

namespace corvanta::updater {

namespace {

using json = Json;

std::string_view type_name(const json& value) { return value.type_name(); }

// A member that may be absent or null is treated as not given.
const json* member(const json& object, const char* key) {
    // The result points into `object`, so it may be used only while that document lives.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<std::string> string_member(const json& value, std::string_view key) {
    if (!value.is_string())
        return fail(std::format("invalid type for `{}`: {}, expected a string", key, type_name(value)));
    return value.get<std::string>();
}

Status check_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return fail("out of memory while reading a URL");
    // With flags 0, libcurl refuses a URL that has no scheme or one it does not support. Only the
    // text is judged; nothing is fetched.
    const CURLUcode code = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(handle);
    if (code != CURLUE_OK) return fail(std::format("invalid value for `url`: {}", curl_url_strerror(code)));
    return {};
}

Result<PlatformEntry> parse_entry(const json& object, std::string_view where) {
    if (!object.is_object())
        return fail(std::format("invalid type for {}: {}, expected an object", where, type_name(object)));
    const json* url = member(object, "url");
    // Both fields must be present before either is checked for type, so a numeric `url` with no
    // `signature` is reported as a missing `signature`.
    if (!url) return fail(std::format("missing field `url` in {}", where));
    const json* signature = member(object, "signature");
    if (!signature) return fail(std::format("missing field `signature` in {}", where));
    std::string url_text = CORVANTA_TRY(string_member(*url, "url"));
    CORVANTA_TRY(check_url(url_text));
    std::string signature_text = CORVANTA_TRY(string_member(*signature, "signature"));
    return PlatformEntry{std::move(url_text), std::move(signature_text)};
}

bool digits(std::string_view s, size_t pos, size_t count) {
    // Text that is too short counts as a mismatch, which keeps the loop from reading past the end.
    if (pos + count > s.size()) return false;
    for (size_t i = pos; i < pos + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Relies on digits() having accepted the same range. In "2026-12-18", position 5 and count 2 give
// 1, then 1 * 10 + 2 = 12.
int number_at(std::string_view s, size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (s[i] - '0');
    return value;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 1900 divides by 100 but not by 400, so its February has 28 days; 2000 divides by 400 and
    // gets 29.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
    // Fixed positions: YYYY-MM-DDThh:mm:ss
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return false;
    if (s[10] != 'T' && s[10] != 't') return false;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
    const int year = number_at(s, 0, 4), month = number_at(s, 5, 2), day = number_at(s, 8, 2);
    const int hour = number_at(s, 11, 2), minute = number_at(s, 14, 2), second = number_at(s, 17, 2);
    // The order matters: the month is known to be 1 to 12 before days_in_month uses it as an
    // index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    // A leap second may be written as :60.
    if (hour > 23 || minute > 59 || second > 60) return false;

    // Position 19 exists because at least 20 characters were required above. It holds either the
    // dot of a fraction or the start of the zone.
    size_t pos = 19;
    if (s[pos] == '.') {
        const size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        // A dot needs at least one digit after it, so "02:44:32.Z" is refused.
        if (pos == start) return false;
    }
    if (pos >= s.size()) return false;
    if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
    if (s[pos] != '+' && s[pos] != '-') return false;
    // The offset must be exactly six characters and end the text: "+05:30" passes, "+0530" does
    // not.
    if (pos + 6 != s.size() || !digits(s, pos + 1, 2) || s[pos + 3] != ':' || !digits(s, pos + 4, 2)) return false;
    return number_at(s, pos + 1, 2) <= 23 && number_at(s, pos + 4, 2) <= 59;
}

Result<Json> parse_json_text(std::string_view body) {
    // Depth is checked on the raw text, before the parser builds anything from it.
    if (nests_deeper_than(body))
        return fail(std::format("the release document nests deeper than {} levels", kMaxJsonDepth));
    // Parse without exceptions, then ask again with them only to obtain the
    // reader's description of what went wrong.
    json document = json::parse(body, nullptr, false);
    if (!document.is_discarded()) return document;
    try {
        [[maybe_unused]] const json again = json::parse(body);
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    return fail("the release document is not valid JSON");
}

Result<RemoteRelease> parse_release(const json& document) {
    if (!document.is_object())
        return fail(std::format("invalid type: {}, expected a release document object", type_name(document)));

    RemoteRelease release;

    const json* version = member(document, "version");
    const json* name = member(document, "name");
    // `name` is accepted in place of `version`, but not beside it, even with the same value. A
    // null one does not count as given.
    if (version && name) return fail("duplicate field `version` (also given as `name`)");
    if (!version) version = name;
    if (!version) return fail("missing field `version`");
    const std::string version_text = CORVANTA_TRY(string_member(*version, "version"));
    auto parsed = parse_release_version(version_text);
    if (!parsed) return fail(std::format("invalid value for `version`: {}", parsed.error()));
    release.version = std::move(*parsed);

    if (const json* notes = member(document, "notes")) release.notes = CORVANTA_TRY(string_member(*notes, "notes"));

    if (const json* pub_date = member(document, "pub_date")) {
        std::string text = CORVANTA_TRY(string_member(*pub_date, "pub_date"));
        if (!is_rfc3339_date_time(text))
            return fail(std::format("invalid value for `pub_date`: `{}` is not an RFC 3339 date and time", text));
        release.pub_date = std::move(text);
    }

    if (const json* platforms = member(document, "platforms")) {
        if (!platforms->is_object())
            return fail(std::format("invalid type for `platforms`: {}, expected an object", type_name(*platforms)));
        std::map<std::string, PlatformEntry> entries;
        // Each entry is checked, not just the one that will be used, so a single malformed
        // platform refuses the whole document.
        for (const auto& [key, value] : platforms->items())
            entries.emplace(key, CORVANTA_TRY(parse_entry(value, std::format("platform `{}`", key))));
        release.downloads = std::move(entries);
        return release;
    }

    // A document without `platforms` offers one download for every target.
    const json* url = member(document, "url");
    if (!url) return fail("the `url` field was not set on the updater response");
    const json* signature = member(document, "signature");
    if (!signature) return fail("the `signature` field was not set on the updater response");
    // Wrapping the two fields in an object puts the single download through the same checks as a
    // platform entry. parse_entry copies the strings out, so the temporary may go afterwards.
    release.downloads =
        CORVANTA_TRY(parse_entry(json{{"url", *url}, {"signature", *signature}}, "the release document"));
    return release;
}

std::vector<std::string> fallback_targets(std::string_view package_kind) {
    std::vector<std::string> targets;
    // The more specific name goes first, as select_download takes the first match: a kind of "deb"
    // gives "linux-x86_64-deb", then "linux-x86_64".
    if (!package_kind.empty()) targets.push_back(std::format("{}-{}-{}", "linux", "x86_64", package_kind));
    targets.push_back(std::format("{}-{}", "linux", "x86_64"));
    return targets;
}

Result<PlatformEntry> select_download(const RemoteRelease& release, const std::optional<std::string>& forced_target,
                                      std::string_view package_kind) {
    // A single download is the answer for every target, so a forced target is not consulted here.
    if (const auto* single = std::get_if<PlatformEntry>(&release.downloads)) return *single;
    const auto& platforms = std::get<std::map<std::string, PlatformEntry>>(release.downloads);

    // A forced target must match a key exactly; there is no falling back to the general names.
    if (forced_target) {
        const auto it = platforms.find(*forced_target);
        if (it == platforms.end())
            return fail(
                std::format("the platform `{}` was not found in the response `platforms` object", *forced_target));
        return it->second;
    }

    const auto targets = fallback_targets(package_kind);
    for (const auto& target : targets)
        if (const auto it = platforms.find(target); it != platforms.end()) return it->second;
    std::string tried;
    for (const auto& target : targets) tried += (tried.empty() ? "" : ", ") + target;
    return fail(
        std::format("None of the fallback platforms `{}` were found in the response `platforms` object", tried));
}

}  // namespace corvanta::updater
