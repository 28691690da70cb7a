#pragma once
// TCP on the loopback address with time limits, for the health probe and the
// port check before a launch.

#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <chrono>
#include <cstdint>

namespace corvanta::sidecar {

// How long a connect may take to tell whether something holds the port.
inline constexpr std::chrono::milliseconds kPortCheckLimit{300};

// Connects to 127.0.0.1:port, giving up after `limit`. The socket is
// blocking again once connected.
Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::milliseconds limit);

}  // namespace corvanta::sidecar
