/*
 * Splits a page's command text, parses its arguments and carries one answer back. A handler gets a
 * Responder, whose copies share one state: the first answer reaches the sink, later ones are
 * dropped, and the state's destructor rejects a call left unanswered.
 */
#include "shell/commands.hpp"

#include <atomic>

namespace corvanta::shell {

CommandName parse_command_name(std::string_view command) {
    constexpr std::string_view kPrefix = "plugin:";
    // "plugin:window|close" gives facility "window" and name "close"; a bare "close" gives an
    // empty facility. Both views point into the caller's text, which must outlive them.
    if (!command.starts_with(kPrefix)) return {.facility = {}, .name = command};
    command.remove_prefix(kPrefix.size());
    const size_t bar = command.find('|');
    // "plugin:" without a facility separator names nothing that can be served.
    if (bar == std::string_view::npos) return {.facility = command, .name = {}};
    return {.facility = command.substr(0, bar), .name = command.substr(bar + 1)};
}

Result<Json> parse_arguments(std::string_view command, std::string_view body) {
    // Checked before parsing, so that text nested too deeply never reaches the parser.
    if (nests_deeper_than(body))
        return fail(std::format("The arguments of {} nest deeper than {} levels", command, kMaxJsonDepth));
    // The last argument turns exceptions off: bad text comes back as a discarded value, tested
    // next.
    Json args = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
    if (args.is_discarded()) return fail(std::format("The arguments of {} are not valid JSON", command));
    if (!args.is_object()) return fail(std::format("The arguments of {} must be a JSON object", command));
    return args;
}

std::string Invoke::invalid_argument(std::string_view key, std::string_view what) const {
    return std::format("invalid args `{}` for command `{}`: expected {}", key, name(), what);
}

struct Responder::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    void answer(bool resolved, std::string body) {
        // The exchange tests and marks in one step, so of two threads answering at once only one
        // calls the sink.
        if (!answered.exchange(true)) sink(resolved, std::move(body));
    }

    ~State() {
        // Runs on whichever thread drops the last copy, so the sink must accept being called
        // there.
        if (!answered) answer(false, to_text(std::format("Command {} ended without an answer", command)));
    }
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

void Responder::resolve(const Json& value) const { state_->answer(true, to_text(value)); }

void Responder::reject(std::string_view error) const { state_->answer(false, to_text(error)); }

void Responder::settle(const Result<Json>& result) const { result ? resolve(*result) : reject(result.error()); }

void Responder::settle(const Status& status) const { status ? resolve(nullptr) : reject(status.error()); }

Handler answering(Answer answer) {
    return [answer = std::move(answer)](const AppHandle& app, const Invoke& call, Responder out) {
        out.settle(answer(app, call));
    };
}

}  // namespace corvanta::shell
