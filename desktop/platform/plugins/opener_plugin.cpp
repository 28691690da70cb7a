// "plugin:opener|…": opens addresses inside the granted scope with the
// user's default application.

#include "plugins/plugins.hpp"

#include "facilities/opener.hpp"

namespace corvanta::shell {

namespace {

Result<Json> open_url(const AppHandle&, const Invoke& call) {
    auto url = call.require<std::string>("url");
    auto with = call.optional<std::string>("with");
    if (auto error = first_error(url, with)) return fail(*error);
    CORVANTA_TRY(opener::open_url(*url, *with));
    return nullptr;
}

}  // namespace

Plugin opener_plugin() { return Plugin{.name = "opener", .commands = {{"open_url", answering(open_url)}}}; }

}  // namespace corvanta::shell
