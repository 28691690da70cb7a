// "plugin:updater|…": the updater facility as the page reaches it. Every
// check, download and install runs on a background thread of its own; the
// UI thread only starts them.

#include "corvanta.conf.hpp"
#include "plugins/plugins.hpp"
#include "updater/facility.hpp"

#include <format>
#include <memory>
#include <thread>

namespace corvanta::shell {

namespace {

// One instance is shared by the plugin's closures and every background thread, and the shared
// pointer keeps it alive until the last of them is done. `settings` is written during start-up and
// only read afterwards. `mutex` guards `downloaded` alone.
struct UpdaterState {
    updater::UpdaterSettings settings;
    updater::UpdateRegistry updates;
    std::mutex mutex;
    std::map<std::int64_t, std::vector<unsigned char>> downloaded;  // verified bytes, by rid
};

// A missing or null argument gives an empty list, and one bad entry fails the whole call. {"A":
// "1"} and [["A", "1"]] both give the single pair A, 1; the list form also keeps its order and
// repeated names.
Result<updater::Headers> headers_argument(const Invoke& call) {
    updater::Headers headers;
    auto it = call.args.find("headers");
    if (it == call.args.end() || it->is_null()) return headers;
    // Either [[name, value], …] or {name: value, …}.
    if (it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string()) return fail("invalid args `headers`: values must be strings");
            headers.emplace_back(name, value.get<std::string>());
        }
        return headers;
    }
    if (it->is_array()) {
        for (const Json& pair : *it) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                return fail("invalid args `headers`: expected pairs of strings");
            }
            headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        return headers;
    }
    return fail("invalid args `headers`: expected a list of name and value pairs");
}

// Two layers: an error means a bad value, an empty optional means the page set no limit. 5000
// gives five seconds, while -5, 1.5 and "5000" are refused.
Result<std::optional<std::chrono::milliseconds>> timeout_argument(const Invoke& call) {
    auto it = call.args.find("timeout");
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned()) return fail("invalid args `timeout`: expected milliseconds");
    return std::chrono::milliseconds(it->get<std::uint64_t>());
}

// A value that is not a string is treated like a missing one, so a wrongly typed "proxy" or
// "target" is passed over without an error.
std::optional<std::string> string_argument(const Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Result<std::int64_t> rid_argument(const Invoke& call) {
    auto it = call.args.find("rid");
    if (it == call.args.end() || !it->is_number_integer()) return fail("invalid args `rid`: expected an update id");
    return it->get<std::int64_t>();
}

// Runs `work` off the UI thread; `work` answers through the responder.
void in_background(std::function<void()> work) {
    // Nothing joins the thread, so `work` must own or share all it uses; a reference to the
    // caller's locals would dangle.
    std::thread([work = std::move(work)] { work(); }).detach();
}

// Arguments are read before the thread starts, because `call` is only borrowed for the length of
// this function. The thread gets its own options and responder.
void check(const std::shared_ptr<UpdaterState>& state, const Invoke& call, Responder responder) {
    auto headers = headers_argument(call);
    auto timeout = timeout_argument(call);
    if (!headers || !timeout) {
        // When both arguments are bad, the page hears about the headers only.
        responder.reject(!headers ? headers.error() : timeout.error());
        return;
    }
    updater::CheckOptions options{.headers = std::move(*headers),
                                  .timeout = *timeout,
                                  .proxy = string_argument(call, "proxy"),
                                  .target = string_argument(call, "target"),
                                  .allow_downgrades = call.args.value("allowDowngrades", false)};
    in_background([state, options = std::move(options), responder] {
        auto found = updater::check(state->settings, options);
        if (!found) return responder.reject(found.error());
        // A check that worked but found nothing newer answers null, which the page can tell apart
        // from a rejection.
        if (!*found) return responder.resolve(nullptr);
        // The update is registered before the answer is built, since the metadata carries the id
        // that later download and install calls must name.
        const std::int64_t rid = state->updates.add(**found);
        responder.resolve(Json::parse(updater::metadata_json(**found, rid).dump()));
    });
}

// download, install and download_and_install share the argument handling.
void transfer(const std::shared_ptr<UpdaterState>& state, const AppHandle& app, const Invoke& call,
              Responder responder, bool download, bool install) {
    // The flags choose the path: without `download` the stored bytes are installed, with it they
    // are fetched and then either installed at once or stored. Either way the id must come from an
    // earlier check.
    auto rid = rid_argument(call);
    if (!rid) return responder.reject(rid.error());
    auto update = state->updates.get(*rid);
    if (!update) return responder.reject(std::format("no update with id {}", *rid));
    if (!download) {
        in_background([state, rid = *rid, responder] {
            std::vector<unsigned char> bytes;
            {
                // The lock covers only taking the bytes out, so a slow install does not hold up
                // other transfers. Taking also erases the entry: of two installs for one id, the
                // second is rejected, and after a failed install the update has to be downloaded
                // again.
                std::lock_guard lock(state->mutex);
                auto it = state->downloaded.find(rid);
                if (it == state->downloaded.end()) return responder.reject("the update has not been downloaded");
                bytes = std::move(it->second);
                state->downloaded.erase(it);
            }
            auto status = updater::install(state->settings, bytes, updater::InstallEnvironment::from_process());
            status ? responder.resolve(nullptr) : responder.reject(status.error());
        });
        return;
    }
    auto channel = channel_argument(app, call, "onEvent");
    auto headers = headers_argument(call);
    auto timeout = timeout_argument(call);
    // Unlike a plain install, a download needs the page's channel. With several bad arguments the
    // channel's error is reported first, then the headers', then the timeout's.
    if (!channel || !headers || !timeout) {
        return responder.reject(!channel ? channel.error() : !headers ? headers.error() : timeout.error());
    }
    updater::DownloadOptions options{.headers = std::move(*headers), .timeout = *timeout};
    in_background([state, rid = *rid, update = std::move(*update), options = std::move(options),
                   channel = std::move(*channel), responder, install] {
        // Capturing by reference works because the channel belongs to the enclosing closure, which
        // lives until the download has returned.
        const auto observer = [&channel](const updater::DownloadEvent& event) {
            channel.send(Json::parse(updater::to_json(event).dump()));
        };
        auto bytes = updater::download(state->settings, update, options, observer);
        if (!bytes) return responder.reject(bytes.error());
        // Bytes installed straight away never enter `downloaded`, so a later "install" for the
        // same id does not find them.
        if (install) {
            auto status = updater::install(state->settings, *bytes, updater::InstallEnvironment::from_process());
            return status ? responder.resolve(nullptr) : responder.reject(status.error());
        }
        // Taken only once the download is over. The bytes are stored before the page gets its
        // answer, so an "install" sent on that answer finds them. Downloading the same id again
        // replaces the earlier bytes.
        std::lock_guard lock(state->mutex);
        state->downloaded[rid] = std::move(*bytes);
        responder.resolve(nullptr);
    });
}

}  // namespace

Plugin updater_plugin(updater::Comparator comparator) {
    // Created here with empty settings, so the command closure can hold it before the start-up
    // step fills it in. Commands must therefore not run before that step.
    auto state = std::make_shared<UpdaterState>();
    return Plugin{
        .name = "updater",
        // The feed, key and running version come from the configuration
        // record, which exists only once the context has been created.
        .init =
            [state, comparator = std::move(comparator)](const AppHandle& app) -> Status {
                // Set once here, on the UI thread before any check runs, so that
                // no background thread changes the environment while others read it.
                updater::ensure_ca_environment();
                const Context& context = application_context(app);
                // The configuration's texts are copied into strings of their own, so background
                // threads do not depend on the context.
                state->settings = updater::UpdaterSettings{
                    .endpoints = {std::string(context.config->updater_endpoint)},
                    .pubkey = std::string(context.config->updater_pubkey),
                    .package_kind = std::string(context.config->package_kind),
                    .current = context.version,
                    .comparator = comparator,
                };
                return {};
            },
        .commands =
            [state](const AppHandle& app, const Invoke& call, Responder responder) {
                const std::string_view name = facility_command(call, "updater");
                if (name == "check") {
                    check(state, call, std::move(responder));
                } else if (name == "download_and_install") {
                    // The two flags are `download` and `install`, in that order.
                    transfer(state, app, call, std::move(responder), true, true);
                } else if (name == "download") {
                    transfer(state, app, call, std::move(responder), true, false);
                } else if (name == "install") {
                    transfer(state, app, call, std::move(responder), false, true);
                } else {
                    // No branch has answered, so the responder is left unsettled and the caller
                    // learns that the command is not one of these.
                    return false;
                }
                return true;
            },
    };
}

}  // namespace corvanta::shell
