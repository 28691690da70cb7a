#pragma once
// What every fuzz target shares: reading one input as several fields, and
// stopping loudly when a property the program relies on does not hold.

#include "base/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvanta::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first N - 1 NUL bytes; the last field keeps the rest,
// NULs included, and fields past the end of the input are empty. Seed files
// stay readable this way, and the fuzzer still reaches every byte value.
template <std::size_t N>
std::array<std::string_view, N> fields(std::string_view input) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        const std::size_t nul = input.find('\0');
        out[i] = input.substr(0, nul);
        input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    }
    out[N - 1] = input;
    return out;
}

// A broken property is a finding like a crash: abort so the fuzzer keeps the input.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

// Every error text ends up in a rejected promise in some page, as JSON.
inline void require_sendable(std::string_view error) {
    const std::string body = to_text(Json(error));
    require(Json::accept(body), "an error text serialises to JSON");
}

}  // namespace corvanta::fuzz
