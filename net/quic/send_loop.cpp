// The send loop, on the endpoint's strand: the connections marked dirty
// are written in turn, each a burst of packets from its streams round
// robin into the driver's buffer, which then goes to the sender.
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
  apply_read_credit(c);

  auto ts = now_ts();
  std::size_t bufsize = ngtcp2_conn_get_max_tx_udp_payload_size(c.ng);
  const std::size_t max_pkts = burst_packets(c);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  std::size_t pkts = 0;
  ngtcp2_vec vecs[16];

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
    if (s) {
      std::size_t ci = s->cur_chunk, off = s->cur_off;
      while (ci < s->tx.size() && nvec < 16) {
        auto& chunk = s->tx[ci];
        vecs[nvec].base = chunk.data() + off;
        vecs[nvec].len = chunk.size() - off;
        total += vecs[nvec].len;
        ++nvec;
        ++ci;
        off = 0;
      }
      if (s->fin_wanted && s->tx_sent + total == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    std::size_t at = out.empty() ? 0 : out.back().offset + out.back().len;
    if (out_buf.size() < at + bufsize) out_buf.resize(at + bufsize);
    auto n = ngtcp2_conn_writev_stream(c.ng, &ps.path, &pi, out_buf.data() + at, bufsize, &ndatalen, flags,
                                       s ? s->id : -1, nvec ? vecs : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      auto left = static_cast<std::uint64_t>(ndatalen);
      s->tx_sent += left;
      while (left > 0) {
        auto room = s->tx[s->cur_chunk].size() - s->cur_off;
        auto step = std::min<std::uint64_t>(room, left);
        s->cur_off += step;
        left -= step;
        if (s->cur_off == s->tx[s->cur_chunk].size()) {
          ++s->cur_chunk;
          s->cur_off = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total) s->fin_sent = true;
    }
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
      handle_error(c, static_cast<int>(n));
      return false;
    }
    if (n == 0) break;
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
  ngtcp2_conn_update_pkt_tx_time(c.ng, ts);
  return pkts >= max_pkts;
}

void drop_tx(ConnState& c, StreamState& s) {
  std::uint64_t held = 0;
  for (auto& chunk : s.tx) held += chunk.size();
  c.tx_buffered -= held;
  s.tx.clear();
  s.cur_chunk = s.cur_off = 0;
  c.budget_waiters.notify_all();
}

}  // namespace linkrill::quic::detail
