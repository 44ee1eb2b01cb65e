/*
 * Builds each parameter set by value from one atomic flag read at call time, so switching and
 * building may happen on different threads.
 */
#include "net/transport/quic_config.hpp"

#include <atomic>

namespace linkrill::transport {

namespace {
std::atomic<bool> g_bbr{false};
}

void set_bbr_congestion(bool on) {
  if (on) g_bbr.store(true);
}

bool bbr_congestion() { return g_bbr.load(); }

quic::TransportConfig transport_config() {
  quic::TransportConfig t;
  t.keep_alive_interval = kKeepAliveInterval;
  t.max_idle_timeout = kMaxIdleTimeout;
  if (bbr_congestion()) {
    t.congestion = quic::CongestionControl::Bbr;
    // Without BBR the transport's default window stays.
    t.initial_congestion_window = kBbrInitialWindow;
  }
  return t;
}

}  // namespace linkrill::transport
