#pragma once
// Commands from pages as the program's own code and the facilities see them:
// a call with typed argument getters, the responder that settles it, and the
// registry entry that declares a command once. Display-free: the fuzz target
// and the tests link this without GTK or WebKit.

#include "base/app_handle.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvanta::shell {

// "plugin:<facility>|<name>" for a facility's command, the bare name for the
// program's own. The one place that reads the grammar.
struct CommandName {
    std::string_view facility;  // empty for the program's own commands
    std::string_view name;
};
[[nodiscard]] CommandName parse_command_name(std::string_view command);

// The arguments a page sent with `command`: an empty body is no arguments,
// anything else must be a JSON object. Display-free, so that it can be
// fuzzed and tested without a web view.
[[nodiscard]] Result<Json> parse_arguments(std::string_view command, std::string_view body);

// One command call from a page, already admitted by the permission check.
struct Invoke {
    std::string command;  // as sent
    Json args;            // always an object
    std::string window_label;

    [[nodiscard]] std::string_view name() const { return parse_command_name(command).name; }

    // The argument `key`, converted to T; absent, null or of another type is
    // the one invalid-argument error.
    template <class T>
    [[nodiscard]] Result<T> require(std::string_view key) const;
    // The same, but absent or null is no value rather than an error.
    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) const;

    // "invalid args `{key}` for command `{name}`: expected {what}"
    [[nodiscard]] std::string invalid_argument(std::string_view key, std::string_view what) const;
};

// Settles one command call. Copies share the call; the first answer wins and
// a call nobody answered is rejected when its last copy goes away, so every
// promise in the page settles. Safe to use from any thread.
class Responder {
public:
    // Receives the one answer: whether it resolved, and the JSON text.
    using Sink = std::function<void(bool resolved, std::string body)>;
    Responder(std::string command, Sink sink);

    void resolve(const Json& value) const;
    void reject(std::string_view error) const;
    // A value (or null for a plain success) resolves; an error text rejects.
    void settle(const Result<Json>& result) const;
    void settle(const Status& status) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using Handler = std::function<void(const AppHandle&, const Invoke&, Responder)>;

// What most commands are: arguments in, the answer out. A value (null for a
// plain success) resolves the call and an error text rejects it.
using Answer = std::function<Result<Json>(const AppHandle&, const Invoke&)>;

// The one place where an answer settles its call.
[[nodiscard]] Handler answering(Answer answer);

// A served command, declared once: its name within its facility (or the
// program's own name) and what serves it.
struct Command {
    std::string name;
    Handler handler;
};

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
constexpr std::string_view expected_kind() {
    if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_unsigned_v<T>)
        return "a non-negative integer";
    else if constexpr (std::is_integral_v<T>)
        return "an integer";
    else
        return "a JSON value";
}

template <class T>
bool holds(const Json& value) {
    if constexpr (std::is_same_v<T, bool>)
        return value.is_boolean();
    else if constexpr (std::is_same_v<T, std::string>)
        return value.is_string();
    else if constexpr (std::is_unsigned_v<T>)
        return value.is_number_unsigned();
    else if constexpr (std::is_integral_v<T>)
        return value.is_number_integer();
    else
        return true;
}

}  // namespace detail

template <class T>
Result<std::optional<T>> Invoke::optional(std::string_view key) const {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<T>();
    if (!detail::holds<T>(*it)) return fail(invalid_argument(key, detail::expected_kind<T>()));
    return std::optional<T>(it->template get<T>());
}

template <class T>
Result<T> Invoke::require(std::string_view key) const {
    std::optional<T> value = CORVANTA_TRY(optional<T>(key));
    if (!value) return fail(invalid_argument(key, detail::expected_kind<T>()));
    return std::move(*value);
}

}  // namespace corvanta::shell
