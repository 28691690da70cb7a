#pragma once
// The "value or error text" every fallible operation returns, the one
// spelling of a system error, and CORVANTA_TRY to pass a failure on.

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace corvanta {

// An error text is meant for the user and passes through every layer unchanged.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The error of the first failed result among several, checked in order:
// for operations that gather all their inputs before acting.
template <class... Results>
std::optional<std::string> first_error(const Results&... results) {
    std::optional<std::string> error;
    ((error || results ? void() : void(error = results.error())), ...);
    return error;
}

// "{description} (os error {errnum})", the one spelling of a system error.
std::string os_error_text(int errnum);

// The same for an error code, which the filesystem library reports; codes of
// other categories give their own message.
std::string os_error_text(const std::error_code& error);

namespace detail {

template <class T>
T take_value(Result<T>&& result) {
    return std::move(*result);
}

inline void take_value(Status&&) {}

}  // namespace detail

}  // namespace corvanta

// Evaluates `expression`, a Result or Status. On failure the enclosing
// function returns its error text unchanged; otherwise the whole expression
// is the value (nothing for a Status). The enclosing function must return a
// Result or Status itself. Uses a statement expression (GCC and clang).
#define CORVANTA_TRY(expression)                                                                     \
    ({                                                                                               \
        auto corvanta_try_result_ = (expression);                                                    \
        if (!corvanta_try_result_) return ::corvanta::fail(std::move(corvanta_try_result_).error()); \
        ::corvanta::detail::take_value(std::move(corvanta_try_result_));                             \
    })
