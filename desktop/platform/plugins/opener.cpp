// "plugin:opener|…": opens addresses inside the granted scope with the
// user's default application.

#include "plugins/plugins.hpp"

#include "facilities/opener.hpp"

namespace corvanta::shell {

namespace {

void open_url(const AppHandle&, const Invoke& call, Responder out) {
    auto url = call.require<std::string>("url");
    auto with = call.optional<std::string>("with");
    if (auto error = first_error(url, with)) return out.reject(*error);
    out.settle(opener::open_url(*url, *with));
}

}  // namespace

Plugin opener_plugin() { return Plugin{.name = "opener", .commands = {{"open_url", open_url}}}; }

}  // namespace corvanta::shell
