// The receive round, on the endpoint's strand: batches of datagrams from
// the socket into their connections, stream data staged per round and
// handed to the readers once the round ends, and the credit readers give
// back on its way to ngtcp2.
#include <asio/post.hpp>

#include "net/quic/detail.hpp"

namespace linkrill::quic::detail {

Waker EndpointState::make_waker(void (EndpointState::*fn)()) {
  return [w = weak_from_this(), fn] {
    if (auto self = w.lock()) asio::post(self->strand, [self, fn] { ((*self).*fn)(); });
  };
}

void EndpointState::on_readable() {
  if (!driving.load(std::memory_order_acquire)) return;
  // A few batches per turn, then the strand's other work gets its go.
  bool drained = false;
  for (int round = 0; round < 4; ++round) {
    rx_batch.clear();
    if (sock->try_recv_many(rx_batch, 64, readable_waker) == 0) {
      drained = true;
      break;
    }
    DeferredWakeups wakeups;
    std::lock_guard lk(mu);
    flush_posted = true;  // the flush below covers what these datagrams ask for
    for (auto& d : rx_batch) handle_datagram(d.data, d.from);
    deliver_staged();
  }
  rx_batch.clear();
  flush();
  if (!drained) asio::post(strand, [s = shared_from_this()] { s->on_readable(); });
}

void EndpointState::conn_recv(ConnState& c, std::span<const std::uint8_t> data, const SocketAddr& from) {
  if (c.phase == Phase::Closing) {
    // Answer again with the close, less often the longer the peer goes on.
    auto n = ++c.packets_while_closing;
    if ((n & (n - 1)) == 0) {
      c.close_pkt_due = true;
      kick(c);
    }
    return;
  }
  if (c.phase == Phase::Draining || c.phase == Phase::Gone) return;
  auto remote = normalize(from);
  ngtcp2_path path{as_ngtcp2(local), as_ngtcp2(remote), nullptr};
  int rv = ngtcp2_conn_read_pkt(c.ng, &path, nullptr, data.data(), data.size(), now_ts());
  if (rv != 0) {
    handle_error(c, rv);
    return;
  }
  c.remote = to_socket_addr(ngtcp2_conn_get_path(c.ng)->remote);
  kick(c);
}

// The connection's credit goes back once bytes reach a stream's buffer, not
// once they are read: what a stream holds unread is bounded by its own
// window, and a stream whose reader stopped then holds none of the credit
// the connection's other streams need. The connection's window bounds
// only what is on its way.
std::size_t deliver_staged(StreamState& s) {
  if (s.rx_staged.empty() && !s.rx_staged_fin) return 0;
  std::lock_guard lk(s.rx_mu);
  const std::size_t moved = s.rx_staged.size();
  if (s.rx_stopped || s.rx_reset) {
    s.rx_staged.clear();
  } else {
    s.rx.splice_from(s.rx_staged);
    if (s.rx_staged_fin) s.rx_fin = true;
    if (!s.rx_fin && s.rx.size() < s.rx_wake_at) return moved;  // the reader waits for more
  }
  s.rx_staged_fin = false;
  s.rx_waiters.notify_all();
  return moved;
}

void EndpointState::deliver_staged() {
  for (auto& s : staged) {
    s->staged_listed = false;
    auto moved = detail::deliver_staged(*s);
    if (moved > 0 && s->conn->ng) ngtcp2_conn_extend_max_offset(s->conn->ng, moved);
  }
  staged.clear();
}

void open_rx_window(ConnState& c, StreamState& s) { s.rx_window = c.transport.stream_receive_window; }

namespace {

// A window read in halves each within four round trips limits its reader:
// it doubles, up to max_stream_receive_window and while the connection's
// growth budget lasts. The budget bounds what all streams can hold, however
// many stop reading with their windows grown.
std::uint64_t window_growth(ConnState& c, StreamState& s, std::uint64_t n, ngtcp2_tstamp ts) {
  const std::uint64_t most = c.transport.max_stream_receive_window;
  if (most <= s.rx_window) return 0;
  s.rx_since += n;
  if (s.rx_since < s.rx_window / 2) return 0;
  s.rx_since = 0;
  const ngtcp2_tstamp mark = std::exchange(s.rx_mark_ts, ts);
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(c.ng, &ci);
  if (mark == 0 || ts - mark >= 4 * ci.smoothed_rtt) return 0;
  const std::uint64_t grow = std::min({s.rx_window, most - s.rx_window, c.rx_growth_left});
  s.rx_window += grow;
  c.rx_growth_left -= grow;
  return grow;
}

}  // namespace

void apply_read_credit(ConnState& c, ngtcp2_tstamp ts) {
  if (c.rx_credit.exchange(0) == 0 || !c.ng) return;
  // A reader adds to its stream before it adds to the connection, so every
  // stream credit is found here no later than the round after.
  for (auto& [id, s] : c.streams) {
    std::uint64_t n;
    {
      std::lock_guard lk(s->rx_mu);
      n = std::exchange(s->rx_credit, 0);
    }
    if (n > 0 && s->ng_open) ngtcp2_conn_extend_max_stream_offset(c.ng, id, n + window_growth(c, *s, n, ts));
  }
}

}  // namespace linkrill::quic::detail
