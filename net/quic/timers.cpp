// A connection's timer, on the endpoint's strand: armed for ngtcp2's next
// expiry (loss detection, acknowledgement delay, idle time-out, and the
// pacing time of the next burst) or the end of its closing period.
#include "net/quic/detail.hpp"

namespace linkrill::quic::detail {

void EndpointState::rearm(ConnState& c) {
  ngtcp2_tstamp want;
  if (c.phase == Phase::Closing || c.phase == Phase::Draining)
    want = c.close_deadline;
  else if (c.phase == Phase::Gone || !c.ng)
    return;
  else
    want = ngtcp2_conn_get_expiry(c.ng);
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
      if (ts >= c->close_deadline)
        destroy(*c);
      else
        rearm(*c);
      return;
    }
    if (ts >= ngtcp2_conn_get_expiry(c->ng)) {
      int rv = ngtcp2_conn_handle_expiry(c->ng, ts);
      if (rv != 0) {
        handle_error(*c, rv);
        if (c->phase == Phase::Gone) return;
      }
    }
    if (!write_or_defer(*c)) return;
  }
  send_out();
}

}  // namespace linkrill::quic::detail
