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

std::size_t deliver_staged(StreamState& s) {
  if (s.rx_staged.empty() && !s.rx_staged_fin) return 0;
  std::size_t dropped = 0;
  std::lock_guard lk(s.rx_mu);
  if (s.rx_stopped || s.rx_reset) {
    dropped = s.rx_staged.clear();
  } else {
    const std::size_t before = s.rx.size();
    s.rx.splice_from(s.rx_staged);
    s.conn->rx_delivered_total += s.rx.size() - before;
    if (s.rx_staged_fin) s.rx_fin = true;
    if (!s.rx_fin && s.rx.size() < s.rx_wake_at) return dropped;  // the reader waits for more
  }
  s.rx_staged_fin = false;
  s.rx_waiters.notify_all();
  return dropped;
}

namespace {

// Readers waiting for more than their streams hold while most of the
// connection's window is delivered and unread could wait for good: the peer
// has no credit left to send what they wait for. They take what is there.
void hurry_readers(ConnState& c) {
  if (c.rx_delivered_total - c.rx_read_total.load() <= c.transport.receive_window / 2) return;
  for (auto& [id, s] : c.streams) {
    std::lock_guard lk(s->rx_mu);
    if (s->rx.empty() || s->rx.size() >= s->rx_wake_at) continue;
    s->rx_hurry = true;
    s->rx_waiters.notify_all();
  }
}

}  // namespace

void EndpointState::deliver_staged() {
  for (auto& s : staged) {
    s->staged_listed = false;
    auto dropped = detail::deliver_staged(*s);
    if (dropped > 0 && s->conn->ng) ngtcp2_conn_extend_max_offset(s->conn->ng, dropped);
  }
  ConnState* last = nullptr;
  for (auto& s : staged)
    if (s->conn != last) hurry_readers(*(last = s->conn));
  staged.clear();
}

void apply_read_credit(ConnState& c) {
  auto total = c.rx_credit.exchange(0);
  if (total == 0 || !c.ng) return;
  // A reader adds to its stream before it adds to the connection, so every
  // stream credit is found here no later than the round after.
  for (auto& [id, s] : c.streams) {
    std::uint64_t n;
    {
      std::lock_guard lk(s->rx_mu);
      n = std::exchange(s->rx_credit, 0);
    }
    if (n > 0 && s->ng_open) ngtcp2_conn_extend_max_stream_offset(c.ng, id, n);
  }
  ngtcp2_conn_extend_max_offset(c.ng, total);
}

}  // namespace linkrill::quic::detail
