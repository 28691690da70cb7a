#pragma once
// The updater facility: checks the release feed, downloads and verifies the
// update file, and installs it. Every operation blocks; the shell runs them
// on background tasks. Nothing here touches the display.

#include "base/result.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvanta::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Decides whether a release counts as newer than the running version. The
// application registers its own; the facility does not know its rules.
using Comparator = std::function<bool(const Version& current, const RemoteRelease& release)>;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // Base64 of a minisign public-key file.
    std::string pubkey;
    // "deb", "rpm" or "appimage".
    std::string package_kind;
    // The only package an update may come as, and the architecture it must
    // be built for (see ExpectedPackage).
    std::string package_name;
    std::string package_architecture;
    // The largest update file accepted, announced or received; a larger one
    // is cut off and fails.
    std::uint64_t max_package_bytes = 0;
    Version current;
    // Without one, plain semantic-version precedence decides.
    Comparator comparator;
};

struct CheckOptions {
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    // A target key to use instead of this build's own list.
    std::optional<std::string> target;
    // Offer any release whose version differs from the running one.
    bool allow_downgrades = false;
};

// An update found by a check, kept by the shell for the install.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    Json raw_json;
    std::string download_url;
    std::string signature;
    // The check's proxy also serves the download.
    std::optional<std::string> proxy;
};

// Nothing when no update is offered.
[[nodiscard]] Result<std::optional<Update>> check(const UpdaterSettings& settings, const CheckOptions& options);

struct DownloadStarted {
    std::optional<std::uint64_t> content_length;
};
struct DownloadProgress {
    std::size_t chunk_length;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
using DownloadObserver = std::function<void(const DownloadEvent&)>;

struct DownloadOptions {
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
};

// Decodes the update's signature with the configured key, then downloads the
// update file straight into a sealed memory file (never more than the
// settings' limit) and verifies it there; only a verified package is
// returned.
[[nodiscard]] Result<SealedPackage> download(const UpdaterSettings& settings, const Update& update,
                                             const DownloadOptions& options, const DownloadObserver& on_event);

// Installs a package that `download` returned for `update`: a package must
// be the program's own, at the version the update announced, for this
// machine.
[[nodiscard]] Status install(const UpdaterSettings& settings, const Update& update, const SealedPackage& package,
                             const InstallEnvironment& environment);

[[nodiscard]] Status download_and_install(const UpdaterSettings& settings, const Update& update,
                                          const DownloadOptions& options, const DownloadObserver& on_event,
                                          const InstallEnvironment& environment);

// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress",
// "data":{"chunkLength":N}} or {"event":"Finished"}.
Json to_json(const DownloadEvent& event);

// The update's metadata for the page, under the resource id the shell gave it.
Json metadata_json(const Update& update, std::int64_t rid);

// The feed URL with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" (plain or percent-encoded) filled in.
std::string fill_url_placeholders(std::string url, const Version& current, const std::optional<std::string>& target,
                                  std::string_view package_kind);

// Points SSL_CERT_FILE and SSL_CERT_DIR at the system trust store unless they
// are set already; programs started later inherit them. It changes the
// environment, so it must run before any other thread does.
void ensure_ca_environment();

// An update and the package `download` verified for it.
struct DownloadedUpdate {
    Update update;
    SealedPackage package;
};

// Everything the shell keeps of an update between the check and the
// install, under its resource id: the update, and its verified package
// between a separate download and install. Letting go of the id lets go of
// both.
// Safe to use from any thread.
class UpdateRegistry {
public:
    std::int64_t add(Update update);
    std::optional<Update> get(std::int64_t rid) const;
    // Keeps the verified package of update `rid` for a later install; false
    // when the update was let go of meanwhile.
    bool keep_downloaded(std::int64_t rid, SealedPackage package);
    // The update with the package kept for it, which it no longer keeps;
    // nothing when there is no such update or it has not been downloaded.
    std::optional<DownloadedUpdate> take_downloaded(std::int64_t rid);
    bool remove(std::int64_t rid);

private:
    struct Entry {
        Update update;
        std::optional<SealedPackage> package;
    };
    mutable std::mutex mutex_;
    std::map<std::int64_t, Entry> entries_;
    std::int64_t next_rid_ = 1;
};

}  // namespace corvanta::updater
