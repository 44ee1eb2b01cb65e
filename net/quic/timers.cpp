// Timers and pacing, on the endpoint's strand: a connection's timer, armed
// for ngtcp2's next expiry (loss detection, acknowledgement delay, idle
// time-out, and the pacing time of the next burst) or the end of its
// closing period; and how many packets one burst carries.
#include "net/quic/detail.hpp"

namespace linkrill::quic::detail {

void EndpointState::rearm(ConnState& c) {
  ngtcp2_tstamp want;
  if (c.phase == Phase::Closing || c.phase == Phase::Draining)
    want = c.close_deadline;
  else if (c.phase == Phase::Gone || !c.ng)
    return;
  else
    want = std::min(ngtcp2_conn_get_expiry(c.ng), path_size_expiry(c));
  if (want == UINT64_MAX || want >= c.armed) return;
  c.armed = want;
  c.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(want)));
  c.timer->async_wait([w = c.weak_from_this(), self = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    auto cs = w.lock();
    auto es = self.lock();
    if (cs && es) es->on_timer(cs);
  });
}

void EndpointState::on_timer(const std::shared_ptr<ConnState>& c) {
  {
    DeferredWakeups wakeups;
    std::lock_guard lk(mu);
    c->armed = UINT64_MAX;
    auto ts = now_ts();
    if (c->phase == Phase::Gone) return;
    if (c->phase == Phase::Closing || c->phase == Phase::Draining) {
      if (ts < c->close_deadline) {
        rearm(*c);
        return;
      }
      if (c->phase == Phase::Draining || !c->close_pkt_due) {
        destroy(*c);
        return;
      }
      // A close still unwritten (the writes waited for the sender) goes
      // out first; its timer, armed for a deadline already past, ends the
      // connection right after.
      if (!write_or_defer(*c)) return;
    } else {
      if (ts >= ngtcp2_conn_get_expiry(c->ng)) {
        int rv = ngtcp2_conn_handle_expiry(c->ng, ts);
        if (rv != 0) {
          handle_error(*c, rv);
          if (c->phase == Phase::Gone) return;
        }
      }
      if (!write_or_defer(*c)) return;
    }
  }
  send_out();
}



// One burst carries about two milliseconds at the pacing rate (TCP's
// segment autosizing takes one), and never less than ngtcp2's quantum (at
// most 64 KB): at high rates a burst of 64 KB would wake the pacing timer
// thousands of times a second, and on a busy machine each late wake-up is
// sending time lost. ngtcp2 keeps its pacing rate to itself; the window
// over the smoothed round trip stands in for it, and as BBR's window is
// twice the path's bandwidth-delay product, a millisecond of that rate is
// about two of the pacing rate.
std::size_t burst_packets(ConnState& c) {
  std::size_t path_max = packet_limit(c);
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(c.ng, &ci);
  const std::size_t per_2ms =
      ci.smoothed_rtt > 0 ? static_cast<std::size_t>(ci.cwnd * NGTCP2_MILLISECONDS / ci.smoothed_rtt) : 0;
  const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(c.ng), per_2ms);
  return std::clamp<std::size_t>(quantum / path_max, 1, kMaxBurstPackets);
}

}  // namespace linkrill::quic::detail
