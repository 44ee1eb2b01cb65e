// The send loop, on the endpoint's strand: the connections marked dirty
// are written in turn, each a burst of packets from its streams round
// robin into the driver's buffer, which then goes to the sender.
#include <algorithm>

#include <asio/post.hpp>

#include "net/quic/detail.hpp"

namespace linkrill::quic::detail {

void EndpointState::mark_dirty(ConnState& c) {
  if (!c.dirty) {
    c.dirty = true;
    dirty.push_back(c.shared_from_this());
  }
}

void EndpointState::kick(ConnState& c) {
  mark_dirty(c);
  post_flush();
}

void EndpointState::post_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] { self->flush(); });
}

void EndpointState::flush() {
  std::vector<std::shared_ptr<ConnState>> work;
  {
    std::lock_guard lk(mu);
    flush_posted = false;
    if (!ep_tx.empty() && !send_queue_full()) {
      for (auto& p : ep_tx) add_out(p.data, p.to);
      ep_tx.clear();
    }
    work.swap(dirty);
  }
  send_out();
  for (auto& c : work) {
    {
      DeferredWakeups wakeups;
      std::lock_guard lk(mu);
      c->dirty = false;
      if (!write_or_defer(*c)) continue;
    }
    send_out();
  }
}

bool EndpointState::write_or_defer(ConnState& c) {
  if (send_queue_full()) {
    // The flush the sender posts writes it and re-arms its timer. Re-arming
    // now would only wake a timer again at once: the pacing time it waits
    // for has passed.
    mark_dirty(c);
    return false;
  }
  const bool burst_full = write_conn(c);
  // A write that sent all it could leaves ngtcp2's next expiry at the pacing
  // time of what it just wrote, which has passed already; the timer would
  // fire at once (several times for every small file) only to find nothing
  // to send. The expiry is handled here instead, as on_timer would, so the
  // timer is armed for one that lies ahead. After a full burst the pacing
  // time is what spaces the bursts, and it is left to the timer.
  if (!burst_full && c.ng && (c.phase == Phase::Open || c.phase == Phase::Handshake)) {
    const auto ts = now_ts();
    if (ngtcp2_conn_get_expiry(c.ng) <= ts) {
      if (int rv = ngtcp2_conn_handle_expiry(c.ng, ts); rv != 0) handle_error(c, rv);
      if (c.phase != Phase::Gone) write_conn(c);
    }
  }
  rearm(c);
  return true;
}

bool EndpointState::send_queue_full() {
  std::lock_guard lk(send_mu);
  if (send_q.size() < kMaxSendBatches) return false;
  writes_waiting = true;
  return true;
}

void EndpointState::add_out(std::span<const std::uint8_t> data, const SocketAddr& to) {
  std::size_t at = out.empty() ? 0 : out.back().offset + out.back().len;
  if (out_buf.size() < at + data.size()) out_buf.resize(at + data.size());
  std::memcpy(out_buf.data() + at, data.data(), data.size());
  out.push_back(OutPacket{at, data.size(), to});
}

namespace {

// The stream's bytes not yet handed to ngtcp2, as vectors, and the flags of
// a write of them.
std::size_t gather(StreamState& s, ngtcp2_vec (&vecs)[16], std::uint64_t& total, std::uint32_t& flags) {
  std::size_t nvec = 0;
  total = 0;
  std::size_t ci = s.cur_chunk, off = s.cur_off;
  while (ci < s.tx.size() && nvec < 16) {
    auto& chunk = s.tx[ci];
    vecs[nvec].base = chunk.data() + off;
    vecs[nvec].len = chunk.size() - off;
    total += vecs[nvec].len;
    ++nvec;
    ++ci;
    off = 0;
  }
  if (s.fin_wanted && s.tx_sent + total == s.tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return nvec;
}

// Moves the stream past the `ndatalen` bytes ngtcp2 took.
void consumed(StreamState& s, ngtcp2_ssize ndatalen, std::uint32_t flags, std::uint64_t total) {
  if (ndatalen < 0) return;
  auto left = static_cast<std::uint64_t>(ndatalen);
  s.tx_sent += left;
  while (left > 0) {
    auto room = s.tx[s.cur_chunk].size() - s.cur_off;
    auto step = std::min<std::uint64_t>(room, left);
    s.cur_off += step;
    left -= step;
    if (s.cur_off == s.tx[s.cur_chunk].size()) {
      ++s.cur_chunk;
      s.cur_off = 0;
    }
  }
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total) s.fin_sent = true;
}

// Takes `s` out of the send queue for this write (it stays marked queued
// and goes back in front afterwards); null when it is not in it.
std::shared_ptr<StreamState> hold_out(ConnState& c, const std::shared_ptr<StreamState>& s) {
  auto it = std::find(c.send_queue.begin(), c.send_queue.end(), s);
  if (it == c.send_queue.end()) return nullptr;
  c.send_queue.erase(it);
  return s;
}

// A stream that can fill a probe of `size` now: enough bytes waiting and
// the credit to send them.
bool can_carry(ConnState& c, StreamState& s, std::size_t size) {
  return s.ng_open && s.wants_send() && s.tx_end - s.tx_sent >= size &&
         ngtcp2_conn_get_max_stream_data_left(c.ng, s.id) >= size && ngtcp2_conn_get_max_data_left(c.ng) >= size;
}

}  // namespace

std::shared_ptr<StreamState> EndpointState::write_probe(ConnState& c, std::size_t size, ngtcp2_tstamp ts) {
  auto& p = c.path;
  if (p.held && !can_carry(c, *p.held, size)) p.held.reset();
  if (!p.held) {
    for (auto& s : c.send_queue) {
      if (can_carry(c, *s, size)) {
        p.held = s;
        p.held_since = ts;
        break;
      }
    }
    if (!p.held) return nullptr;
  }
  auto carrier = p.held;
  if (carrier->tx_acked < carrier->tx_sent) {
    // Its last bytes are not all acknowledged: it sends nothing new until
    // they are, so that the probe's bytes will be its first unacknowledged.
    return hold_out(c, carrier);
  }
  if (ngtcp2_conn_get_cwnd_left(c.ng) < size) return nullptr;
  p.held.reset();
  ngtcp2_vec vecs[16];
  std::uint64_t total = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  const std::size_t nvec = gather(*carrier, vecs, total, flags);
  const std::size_t losses = ngtcp2_conn_get_stream_loss_count(c.ng, carrier->id);
  std::size_t at = out.empty() ? 0 : out.back().offset + out.back().len;
  if (out_buf.size() < at + size) out_buf.resize(at + size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize ndatalen = -1;
  auto n = ngtcp2_conn_writev_stream(c.ng, &ps.path, &pi, out_buf.data() + at, size, &ndatalen, flags, carrier->id,
                                     vecs, nvec, ts);
  if (n <= 0) return nullptr;  // the send loop meets the same refusal and deals with it
  consumed(*carrier, ndatalen, flags, total);
  out.push_back(OutPacket{at, static_cast<std::size_t>(n),
                          ps.path.remote.addrlen ? to_socket_addr(ps.path.remote) : c.remote});
  if (ndatalen > 0 && static_cast<std::size_t>(n) > packet_limit(c)) {
    ngtcp2_conn_info ci;
    ngtcp2_conn_get_conn_info(c.ng, &ci);
    p.probe = PathSize::Probe{carrier, carrier->tx_sent, static_cast<std::size_t>(n), losses,
                              ts + ngtcp2_conn_get_pto(c.ng) + ci.min_rtt};
    return hold_out(c, carrier);
  }
  return nullptr;
}

bool EndpointState::write_conn(ConnState& c) {
  for (auto& p : c.pending) add_out(p.data, p.to);
  c.pending.clear();
  if (c.phase == Phase::Closing) {
    if (c.close_pkt_due) {
      c.close_pkt_due = false;
      add_out(c.close_pkt, c.remote);
    }
    return false;
  }
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return false;
  auto ts = now_ts();
  apply_read_credit(c, ts);
  watch_path_size(c, ts);
  // Past ngtcp2's own probing the buffer bounds every packet; while it still
  // probes, its probes need the room.
  const std::size_t bufsize =
      c.path.cap == SIZE_MAX ? ngtcp2_conn_get_max_tx_udp_payload_size(c.ng) : packet_limit(c);
  const std::size_t max_pkts = burst_packets(c);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  std::size_t pkts = 0;
  ngtcp2_vec vecs[16];
  // A stream waiting to carry a probe, or carrying one, stays out of this
  // write: until the probe is judged, the only packet of the stream in
  // flight is the probe, so a loss the stream counts is the probe's own.
  std::shared_ptr<StreamState> held;
  if (c.path.probe)
    held = hold_out(c, c.path.probe->stream);
  else if (std::size_t size = probe_due(c, ts))
    held = write_probe(c, size, ts);

  while (pkts < max_pkts) {
    StreamState* s = nullptr;
    while (!c.send_queue.empty()) {
      auto& front = c.send_queue.front();
      if (front->ng_open && front->wants_send()) {
        s = front.get();
        break;
      }
      front->queued = false;
      c.send_queue.pop_front();
    }
    std::size_t nvec = 0;
    std::uint64_t total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) nvec = gather(*s, vecs, total, flags);
    ngtcp2_ssize ndatalen = -1;
    std::size_t at = out.empty() ? 0 : out.back().offset + out.back().len;
    if (out_buf.size() < at + bufsize) out_buf.resize(at + bufsize);
    auto n = ngtcp2_conn_writev_stream(c.ng, &ps.path, &pi, out_buf.data() + at, bufsize, &ndatalen, flags,
                                       s ? s->id : -1, nvec ? vecs : nullptr, nvec, ts);
    if (s) consumed(*s, ndatalen, flags, total);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && !s->wants_send()) {
          s->queued = false;
          c.send_queue.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->tx_blocked = true;
        } else {
          s->tx_shut = true;
          drop_tx(c, *s);
          s->tx_waiters.notify_all();
          c.budget_waiters.notify_all();
        }
        s->queued = false;
        c.send_queue.pop_front();
        continue;
      }
      if (held) c.send_queue.push_front(std::move(held));
      handle_error(c, static_cast<int>(n));
      return false;
    }
    if (n == 0) break;
    packet_sent(c, static_cast<std::size_t>(n), ts);
    out.push_back(OutPacket{at, static_cast<std::size_t>(n),
                            ps.path.remote.addrlen ? to_socket_addr(ps.path.remote) : c.remote});
    ++pkts;
    if (s && !c.send_queue.empty() && c.send_queue.front().get() == s) {
      auto front = std::move(c.send_queue.front());
      c.send_queue.pop_front();
      if (s->wants_send())
        c.send_queue.push_back(std::move(front));  // round robin between streams
      else
        s->queued = false;
    }
  }
  if (held) c.send_queue.push_front(std::move(held));
  ngtcp2_conn_update_pkt_tx_time(c.ng, ts);
  return pkts >= max_pkts;
}

void drop_tx(ConnState& c, StreamState& s) {
  std::uint64_t held = 0;
  for (auto& chunk : s.tx) held += chunk.size();
  c.tx_buffered -= held;
  s.tx.clear();
  s.cur_chunk = s.cur_off = 0;
  c.tx_ahead -= std::exchange(s.tx_ahead, 0);
  c.budget_waiters.notify_all();
}

void count_ahead(ConnState& c, StreamState& s) {
  const std::uint64_t unsent = s.tx_end - s.tx_sent;
  const std::uint64_t credit = c.ng && s.ng_open ? ngtcp2_conn_get_max_stream_data_left(c.ng, s.id) : 0;
  const std::uint64_t ahead = unsent > credit ? unsent - credit : 0;
  c.tx_ahead = c.tx_ahead - s.tx_ahead + ahead;
  s.tx_ahead = ahead;
}

}  // namespace linkrill::quic::detail
