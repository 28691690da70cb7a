// "plugin:updater|…": the updater facility as the page reaches it. Every
// check, download and install runs on a background thread of its own; the
// UI thread only starts them.

#include "plugins/plugins.hpp"

#include "corvanta.conf.hpp"
#include "updater/facility.hpp"

#include <format>
#include <memory>
#include <optional>

namespace corvanta::shell {

namespace {

struct UpdaterState {
    updater::UpdaterSettings settings;
    // Each update found, and its verified package between download and install.
    updater::UpdateRegistry updates;
    BeforeInstall before_install;
};
using SharedState = std::shared_ptr<UpdaterState>;

Result<updater::Headers> headers_argument(const Invoke& call) {
    updater::Headers headers;
    auto it = call.args.find("headers");
    if (it == call.args.end() || it->is_null()) return headers;
    const auto invalid = [&call] { return fail(call.invalid_argument("headers", "pairs of strings")); };
    // Either [[name, value], …] or {name: value, …}.
    if (it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string()) return invalid();
            headers.emplace_back(name, value.get<std::string>());
        }
        return headers;
    }
    if (!it->is_array()) return invalid();
    for (const Json& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return invalid();
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

// A limit the request can really be held to: zero would mean none at all to
// the HTTP client, and a day is far beyond any real check or download.
Result<std::optional<std::chrono::milliseconds>> timeout_argument(const Invoke& call) {
    constexpr std::uint64_t kLongest = 24 * 60 * 60 * 1000;
    const std::string expected = std::format("milliseconds from 1 to {}", kLongest);
    auto timeout = call.optional<std::uint64_t>("timeout");
    if (!timeout) return fail(call.invalid_argument("timeout", expected));
    if (!*timeout) return std::nullopt;
    if (**timeout == 0 || **timeout > kLongest) return fail(call.invalid_argument("timeout", expected));
    return std::chrono::milliseconds(**timeout);
}

Handler check(SharedState state) {
    return answering_in_background("an update check", [state](const AppHandle&, const Invoke& call) -> Result<Work> {
        auto headers = headers_argument(call);
        auto timeout = timeout_argument(call);
        auto proxy = call.optional<std::string>("proxy");
        auto target = call.optional<std::string>("target");
        auto allow_downgrades = call.optional<bool>("allowDowngrades");
        if (auto error = first_error(headers, timeout, proxy, target, allow_downgrades)) return fail(*error);
        return [state, options = updater::CheckOptions{
                           .headers = std::move(*headers),
                           .timeout = *timeout,
                           .proxy = std::move(*proxy),
                           .target = std::move(*target),
                           .allow_downgrades = allow_downgrades->value_or(false)}]() -> Result<Json> {
            const std::optional<updater::Update> found = CORVANTA_TRY(updater::check(state->settings, options));
            if (!found) return nullptr;
            return updater::metadata_json(*found, state->updates.add(*found));
        };
    });
}

// The update a call names by its "rid", with that id.
struct NamedUpdate {
    std::int64_t rid;
    updater::Update update;
};

Result<NamedUpdate> update_argument(const UpdaterState& state, const Invoke& call) {
    const auto rid = CORVANTA_TRY(call.require<std::int64_t>("rid"));
    auto update = state.updates.get(rid);
    if (!update) return fail(std::format("no update with id {}", rid));
    return NamedUpdate{.rid = rid, .update = std::move(*update)};
}

// The program's step before the install comes first; when it fails, nothing
// is installed and its text is the answer.
Result<Json> install(const UpdaterState& state, const AppHandle& app, const UpdateEvents& events,
                     const updater::Update& update, const updater::SealedPackage& package) {
    if (state.before_install) CORVANTA_TRY(state.before_install(app, events));
    CORVANTA_TRY(updater::install(state.settings, update, package, updater::InstallEnvironment::from_process()));
    return nullptr;
}

// download and download_and_install: the bytes arrive with download events on
// the caller's channel; verified, the package is installed or kept for
// `install`.
Handler download(SharedState state, bool then_install) {
    return answering_in_background(
        "an update download", [state, then_install](const AppHandle& app, const Invoke& call) -> Result<Work> {
            auto named = update_argument(*state, call);
            auto channel = channel_argument(app, call, "onEvent");
            auto headers = headers_argument(call);
            auto timeout = timeout_argument(call);
            if (auto error = first_error(named, channel, headers, timeout)) return fail(*error);
            return [state, app, then_install, named = std::move(*named), channel = std::move(*channel),
                    options = updater::DownloadOptions{.headers = std::move(*headers),
                                                       .timeout = *timeout}]() -> Result<Json> {
                auto package = CORVANTA_TRY(
                    updater::download(state->settings, named.update, options,
                                      [&channel](const auto& event) { channel.send(updater::to_json(event)); }));
                if (then_install) {
                    const UpdateEvents events = [&channel](Json event) { channel.send(std::move(event)); };
                    return install(*state, app, events, named.update, package);
                }
                if (!state->updates.keep_downloaded(named.rid, std::move(package)))
                    return fail(std::format("no update with id {}", named.rid));
                return nullptr;
            };
        });
}

// The events of the step before the install go to the "onEvent" channel when
// the page gives one, and nowhere otherwise.
Handler install_downloaded(SharedState state) {
    return answering_in_background(
        "an update install", [state](const AppHandle& app, const Invoke& call) -> Result<Work> {
            const NamedUpdate named = CORVANTA_TRY(update_argument(*state, call));
            std::optional<Channel> channel;
            if (auto it = call.args.find("onEvent"); it != call.args.end() && !it->is_null())
                channel = CORVANTA_TRY(channel_argument(app, call, "onEvent"));
            return [state, app, rid = named.rid, channel = std::move(channel)]() -> Result<Json> {
                auto downloaded = state->updates.take_downloaded(rid);
                if (!downloaded) return fail("the update has not been downloaded");
                const UpdateEvents events = [&channel](Json event) {
                    if (channel) channel->send(std::move(event));
                };
                return install(*state, app, events, downloaded->update, downloaded->package);
            };
        });
}

}  // namespace

Plugin updater_plugin(updater::Comparator comparator, BeforeInstall before_install) {
    auto state = std::make_shared<UpdaterState>();
    state->before_install = std::move(before_install);
    return Plugin{
        .name = "updater",
        // The feed, key and running version come from the configuration
        // record, which exists only once the context has been created.
        .init = [state, comparator = std::move(comparator)](const AppHandle& app) -> Status {
            const Context& context = application_context(app);
            // The shell hands the configured version on as text; what it
            // means for ordering is the updater's business.
            auto current = updater::parse_version(context.config->version);
            if (!current) return fail(std::format("the configured version: {}", current.error()));
            state->settings = updater::UpdaterSettings{
                .endpoints = {std::string(context.config->updater_endpoint)},
                .pubkey = std::string(context.config->updater_pubkey),
                .package_kind = std::string(context.config->package_kind),
                .package_name = std::string(context.config->package_name),
                .package_architecture = std::string(context.config->package_architecture),
                .max_package_bytes = context.config->update_max_bytes,
                .current = std::move(*current),
                .comparator = comparator,
            };
            return {};
        },
        .commands =
            {
                {"check", check(state)},
                {"download", download(state, false)},
                {"download_and_install", download(state, true)},
                {"install", install_downloaded(state)},
            },
        // The page lets go of an update it is done with, downloaded bytes and all.
        .close_resource = [state](std::int64_t rid) { return state->updates.remove(rid); },
    };
}

}  // namespace corvanta::shell
