// A command from a page: the name from the request path as GLib decodes it,
// the permission check, the arguments and their typed getters, and every
// refusal on the way, each of which must reach the page as JSON.

#include "../fuzz_input.hpp"

#include "facilities/acl.hpp"
#include "shell/commands.hpp"

#include <glib.h>

#include <string>
#include <vector>

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [path, body] = fuzz::fields<2>(fuzz::text_of(data, size));
    g_autofree char* decoded = g_uri_unescape_string(std::string(path).c_str(), nullptr);
    const std::string command = decoded ? decoded : "";
    (void)shell::parse_command_name(command);

    std::vector<std::string> answers;
    const auto sink = [&](bool, std::string answer) { answers.push_back(std::move(answer)); };
    for (const bool local : {true, false}) {
        if (auto allowed = acl::check_command(command, {.window_label = "main", .local_origin = local}); !allowed)
            shell::Responder(command, sink).reject(allowed.error());
    }
    if (auto args = shell::parse_arguments(command, body); !args) {
        shell::Responder(command, sink).reject(args.error());
    } else {
        const shell::Invoke call{.command = command, .args = std::move(*args), .window_label = "main"};
        for (const auto& item : call.args.items()) {
            const std::string& key = item.key();
            (void)call.optional<Json>(key);
            (void)call.optional<bool>(key);
            (void)call.optional<std::int64_t>(key);
            (void)call.optional<std::uint64_t>(key);
            const shell::Responder responder(command, sink);
            if (auto text = call.require<std::string>(key))
                responder.resolve(*text);
            else
                responder.reject(text.error());
        }
        const shell::Responder unanswered(command, sink);  // rejected when it goes
    }
    for (const auto& answer : answers) fuzz::require(Json::accept(answer), "every answer to a page is JSON");
    return 0;
}
