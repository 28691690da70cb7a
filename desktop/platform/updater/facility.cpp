/*
 * Takes an update from the release feed to an installed package in three steps: check asks the
 * endpoints and decides whether to offer what they announce, download streams the package into a
 * PackageWriter and verifies its signature once sealed, and install passes it on with the name,
 * version and architecture it must have. The Update that check returns carries the URL, signature
 * and proxy that download needs. UpdateRegistry holds updates and their packages under numeric
 * ids, behind one mutex, so the steps can be separate calls. Failures come back as Result or
 * Status values.
 */
#include "updater/facility.hpp"

#include "updater/http.hpp"
#include "updater/minisign.hpp"
#include "updater/package_version.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <format>

namespace corvanta::updater {

namespace {

using json = Json;

bool is_success(long status) { return status >= 200 && status < 300; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains the pattern is not
    // expanded again. The pattern must not be empty: it would match at every position and the loop
    // would not end.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// A release document is a few kilobytes; a package's limit is a setting.
constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
// What a check or a download may take when the caller sets no limit: a
// stalled host must not hold a thread forever.
constexpr std::chrono::milliseconds kDefaultCheckLimit{30'000};
// 60 * 60'000 ms is one hour.
constexpr std::chrono::milliseconds kDefaultDownloadLimit{60 * 60'000};

// Header names and values travel into the request as they are: a line break
// or NUL would start a header of the sender's choosing.
Status check_headers(const Headers& headers) {
    // The punctuation HTTP allows in a header name besides letters and digits. Colon and space are
    // not in it, so a name cannot end early and spill into the value.
    static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    const auto is_token_char = [](char c) {
        // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can
        // be.
        return std::isalnum(static_cast<unsigned char>(c)) || kTokenSymbols.find(c) != std::string_view::npos;
    };
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::ranges::all_of(name, is_token_char))
            return fail(std::format("invalid header name `{}`", name));
        // The length is spelled out because a view made from the bare literal would stop at the
        // NUL and search only for CR and LF.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(std::format("invalid value for header `{}`: it holds a line break or NUL", name));
    }
    return {};
}

// Lets curl parse the URL instead of comparing a prefix. With no flags set, curl_url_set refuses
// text without a scheme, so a bare host name fails here rather than getting a guessed scheme. A
// URL that does not parse gives the same message as one with another scheme.
Status require_https(const std::string& url, std::string_view what) {
    CURLU* handle = curl_url();
    if (!handle) return fail("out of memory while reading a URL");
    char* scheme = nullptr;
    const bool https = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                       curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                       std::string_view(scheme) == "https";
    // Still null when parsing failed, which curl_free accepts.
    curl_free(scheme);
    curl_url_cleanup(handle);
    if (!https) return fail(std::format("The {} must use a secure protocol like `https`.", what));
    return {};
}

http::Headers with_defaults(std::string_view accept, const Headers& extra) {
    // The caller's headers are appended, not merged: an Accept among them leaves two in the list.
    http::Headers headers{{"Accept", std::string(accept)}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

// Every request names the updater with the version that is running.
std::string user_agent(const Version& running) {
    return std::format("corvanta-desktop-updater/{}.{}.{}", running.major, running.minor, running.patch);
}

// Fetches and parses the release document from one endpoint. Nothing means
// the feed answered 204: no update.
Result<std::optional<std::pair<RemoteRelease, json>>> fetch_release(const std::string& url,
                                                                    const UpdaterSettings& settings,
                                                                    const CheckOptions& options) {
    std::string body;
    // The sink has no on_response, so the status is looked at only after the transfer, when the
    // body has already been gathered.
    http::Sink sink{.on_chunk = [&](std::span<const unsigned char> chunk) {
        body.append(chunk.begin(), chunk.end());
        return true;
    }};
    const long status = CORVANTA_TRY(http::get({.url = url,
                                                .headers = with_defaults("application/json", options.headers),
                                                .timeout = options.timeout.value_or(kDefaultCheckLimit),
                                                .proxy = options.proxy,
                                                .https_only = true,
                                                .user_agent = user_agent(settings.current),
                                                .max_bytes = kMaxFeedBytes},
                                               sink));
    // Tested before the general success check, since 204 is itself a 2xx status and its empty body
    // would fail to parse as JSON.
    if (status == 204) return std::nullopt;
    if (!is_success(status)) return fail("Could not fetch a valid release JSON from the remote");
    json document = CORVANTA_TRY(parse_json_text(body));
    RemoteRelease release = CORVANTA_TRY(parse_release(document));
    // The whole document travels with the parsed release because check hands it on as raw_json.
    return std::pair{std::move(release), std::move(document)};
}

}  // namespace

// Expands the placeholders an endpoint may hold: with no target set, "/{{target}}/{{arch}}"
// becomes "/linux/x86_64". Unknown names stay in the URL as they are.
std::string fill_url_placeholders(std::string url, const Version& current, const std::optional<std::string>& target,
                                  std::string_view package_kind) {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", to_string(current)},
        {"target", target.value_or("linux")},
        {"arch", "x86_64"},
        {"bundle_type", std::string(package_kind)},
    };
    for (const auto& [name, value] : values) {
        // In a format string each doubled brace yields one, so for "arch" this pattern is
        // "{{arch}}". The next two lines match the same braces percent-encoded, in upper-case and
        // in lower-case hex.
        replace_all(url, std::format("{{{{{}}}}}", name), value);
        replace_all(url, std::format("%7B%7B{}%7D%7D", name), value);
        replace_all(url, std::format("%7b%7b{}%7d%7d", name), value);
    }
    return url;
}

// The final 0 keeps a value that is already set, so the user's own certificate paths win. Since
// setenv can race with a thread reading the environment, call this before other threads start.
void ensure_ca_environment() {
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
    ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

Result<std::optional<Update>> check(const UpdaterSettings& settings, const CheckOptions& options) {
    if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
    CORVANTA_TRY(check_headers(options.headers));
    std::vector<std::string> urls;
    // All endpoints are checked before the first request, so a single one without https fails the
    // whole check, even if an earlier one would have answered.
    for (const auto& endpoint : settings.endpoints) {
        urls.push_back(fill_url_placeholders(endpoint, settings.current, options.target, settings.package_kind));
        CORVANTA_TRY(require_https(urls.back(), "configured updater endpoint"));
    }

    // The endpoints are tried in order; the first that answers with a
    // release (or with "no update") decides, and otherwise the last failure
    // is reported.
    std::optional<std::pair<RemoteRelease, json>> found;
    std::string last_error;
    for (const auto& url : urls) {
        auto fetched = fetch_release(url, settings, options);
        if (!fetched) {
            last_error = fetched.error();
            continue;
        }
        if (!*fetched) return std::nullopt;
        // One star opens the Result, the other the optional inside it.
        found = std::move(**fetched);
        break;
    }
    // Reached only when each endpoint failed; the list is not empty, so last_error has been set.
    if (!found) return fail(last_error);
    auto& [release, document] = *found;

    // The first rule that applies decides alone. With downgrades allowed, any different version is
    // offered and the comparator is not asked: running 2.1.0, a feed at 2.0.0 is offered. By
    // default the same feed is not, as only a higher version counts.
    bool offered;
    if (options.allow_downgrades)
        offered = release.version != settings.current;
    else if (settings.comparator)
        offered = settings.comparator(settings.current, release);
    else
        offered = compare_precedence(release.version, settings.current) > 0;

    // A release without a download for this build is a broken feed, and is
    // reported as such even when it would not be offered.
    PlatformEntry entry = CORVANTA_TRY(select_download(release, options.target, settings.package_kind));
    if (!offered) return std::nullopt;

    // The proxy is stored here because download takes it from the Update, not from its own
    // options. Headers and timeout do not carry over; download is given its own.
    return Update{
        .current_version = to_string(settings.current),
        .version = to_string(release.version),
        .date = release.pub_date,
        .body = release.notes,
        .raw_json = std::move(document),
        .download_url = std::move(entry.url),
        .signature = std::move(entry.signature),
        .proxy = options.proxy,
    };
}

Result<SealedPackage> download(const UpdaterSettings& settings, const Update& update, const DownloadOptions& options,
                               const DownloadObserver& on_event) {
    CORVANTA_TRY(check_headers(options.headers));
    // This URL comes from the feed, not from the settings that check has examined, so it gets its
    // own test.
    CORVANTA_TRY(require_https(update.download_url, "update's download URL"));
    // A signature that cannot verify anything fails before a byte is fetched.
    const auto signature = CORVANTA_TRY(SignatureCheck::decode(update.signature, settings.pubkey));
    auto writer = CORVANTA_TRY(PackageWriter::create());
    const auto emit = [&](const DownloadEvent& event) {
        if (on_event) on_event(event);
    };
    // Starts as success and changes only when a chunk is appended, so after the transfer it tells
    // whether storing the package failed. It must outlive the sink, which holds a reference to it.
    Status written;
    http::Sink sink{
        .on_response =
            [&](long status, std::optional<std::uint64_t> content_length) {
                // Refusing here keeps the body of an error page out of the package; the status
                // check after the transfer turns the refusal into an error.
                if (!is_success(status)) return false;
                emit(DownloadStarted{content_length});
                return true;
            },
        .on_chunk =
            [&](std::span<const unsigned char> chunk) {
                written = writer.append(chunk);
                if (!written) return false;
                emit(DownloadProgress{chunk.size()});
                return true;
            },
    };
    const long status = CORVANTA_TRY(http::get({.url = update.download_url,
                                                .headers = with_defaults("application/octet-stream", options.headers),
                                                .timeout = options.timeout.value_or(kDefaultDownloadLimit),
                                                .proxy = update.proxy,
                                                .https_only = true,
                                                .user_agent = user_agent(settings.current),
                                                .max_bytes = settings.max_package_bytes},
                                               sink));
    // Checked before the status, because a failed append happens under a successful status, which
    // alone would not reveal it.
    if (!written) return fail(std::format("could not hold the update: {}", written.error()));
    if (!is_success(status)) return fail(std::format("Download request failed with status: {}", status));
    // Says only that the bytes have arrived: sealing or verification can still fail after this
    // event.
    emit(DownloadFinished{});

    // Verified once sealed: what passes is exactly what the install reads.
    auto package = CORVANTA_TRY(std::move(writer).seal());
    // On failure the function returns here and the package is destroyed with it, so the caller
    // gets no package that did not verify.
    CORVANTA_TRY(signature.verify(package.bytes()));
    return package;
}

Status install(const UpdaterSettings& settings, const Update& update, const SealedPackage& package,
               const InstallEnvironment& environment) {
    // The package must be the release the check found, in the package's own
    // spelling of its version.
    const auto version = package_version(update.version);
    if (!version) return fail(std::format("the announced version `{}` is not a semantic version", update.version));
    // Name and architecture come from the settings and the version from the release, none of them
    // from the package itself.
    const ExpectedPackage expected{
        .name = settings.package_name, .version = *version, .architecture = settings.package_architecture};
    return install_update(settings.package_kind, package, expected, environment);
}

Status download_and_install(const UpdaterSettings& settings, const Update& update, const DownloadOptions& options,
                            const DownloadObserver& on_event, const InstallEnvironment& environment) {
    // A failed download or verification returns here, before install is reached. The package is a
    // local, so it lives exactly until install has returned.
    const auto package = CORVANTA_TRY(download(settings, update, options, on_event));
    return install(settings, update, package, environment);
}

json to_json(const DownloadEvent& event) {
    return std::visit(
        [](const auto& e) -> json {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, DownloadStarted>) {
                return {{"event", "Started"},
                        {"data", {{"contentLength", e.content_length ? json(*e.content_length) : json(nullptr)}}}};
            } else if constexpr (std::is_same_v<E, DownloadProgress>) {
                // The size of this one chunk, not a running total: after events of 16384 and 8192
                // a receiver has to add them up to get 24576.
                return {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
            } else {
                // This branch takes whatever is not one of the two types above, so a new event
                // type needs its own branch or it would be announced as "Finished".
                return {{"event", "Finished"}};
            }
        },
        event);
}

json metadata_json(const Update& update, std::int64_t rid) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        // Both arms are wrapped in json because the conditional operator needs a common type; an
        // absent text becomes null instead of a missing key.
        return text ? json(*text) : json(nullptr);
    };
    return {
        {"rid", rid},
        {"currentVersion", update.current_version},
        {"version", update.version},
        {"date", optional_text(update.date)},
        {"body", optional_text(update.body)},
        {"rawJson", update.raw_json},
    };
}

std::int64_t UpdateRegistry::add(Update update) {
    const std::lock_guard lock(mutex_);
    // Ids count up and removal does not give them back, so an old id finds nothing rather than a
    // different update.
    const std::int64_t rid = next_rid_++;
    entries_.emplace(rid, Entry{.update = std::move(update)});
    return rid;
}

// Returns a copy, so the caller can go on using it without the lock, even if the entry is removed
// meanwhile.
std::optional<Update> UpdateRegistry::get(std::int64_t rid) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it == entries_.end()) return std::nullopt;
    return it->second.update;
}

// False means the entry is gone, for instance removed while its download ran; the package, passed
// by value, is then dropped. A second download for the same id replaces the first.
bool UpdateRegistry::keep_downloaded(std::int64_t rid, SealedPackage package) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it == entries_.end()) return false;
    it->second.package = std::move(package);
    return true;
}

std::optional<DownloadedUpdate> UpdateRegistry::take_downloaded(std::int64_t rid) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it == entries_.end() || !it->second.package) return std::nullopt;
    // The update is copied, since the entry stays and get must still find it; the package is
    // moved, so it is handed out once.
    DownloadedUpdate taken{.update = it->second.update, .package = std::move(*it->second.package)};
    // Moving out of an optional leaves it engaged. Without the reset the next call would pass the
    // test above and return a moved-from package.
    it->second.package.reset();
    return taken;
}

bool UpdateRegistry::remove(std::int64_t rid) {
    const std::lock_guard lock(mutex_);
    // Drops the update along with any package still held for it; an unknown id gives false.
    return entries_.erase(rid) > 0;
}

}  // namespace corvanta::updater
