#pragma once
// The updater's small HTTP client: one blocking GET at a time over libcurl.
// Internal to the updater facility.

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::updater::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string url;
    // Later entries replace earlier ones with the same name (case-insensitive),
    // so a caller's header can override a default.
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    // The feed must come over TLS, redirects included.
    bool https_only = false;
    std::string user_agent;
    // The largest body accepted, announced or received; past it the
    // transfer stops and fails, so a hostile host cannot fill our memory.
    std::uint64_t max_bytes = 0;
};

struct Sink {
    // Called once, before any body bytes, with the final status and the
    // announced length. Returning false abandons the transfer.
    std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_response;
    // Returning false abandons the transfer.
    std::function<bool(std::span<const unsigned char> chunk)> on_chunk;
};

// Fails with the client's own error text when the transfer does not complete;
// otherwise answers the final status, whatever it is.
[[nodiscard]] Result<long> get(const Request& request, const Sink& sink);

}  // namespace corvanta::updater::http
