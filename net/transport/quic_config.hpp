// The transport parameters every QUIC connection of the system shares, and
// the process-wide switch to BBR congestion control.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/quic/quic.hpp"

namespace linkrill::transport {

inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::milliseconds kMaxIdleTimeout{30000};
// Asked for together with BBR; see TransportConfig::initial_congestion_window.
inline constexpr std::uint64_t kBbrInitialWindow = 240'000;

// Sets the process-wide congestion flag; settings built afterwards use BBR.
// Nothing clears it once set (a false has no effect then).
void set_bbr_congestion(bool on);
bool bbr_congestion();

// A fresh set of parameters: keep-alive 15 s, idle time-out 30,000 ms, BBR
// when the flag is on, and the transport's defaults for the rest.
quic::TransportConfig transport_config();

}  // namespace linkrill::transport
