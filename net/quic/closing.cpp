// How connections end: a local close with its closing period, a peer's
// close with the draining period, time-outs and errors, the end of a
// connection's state, and of the driver once nothing is left; and the
// failure each kind of end gives to the operations that wait.
#include <asio/post.hpp>

#include "net/quic/detail.hpp"

namespace linkrill::quic {

using namespace detail;

namespace detail {

void EndpointState::fail_waiters(ConnState& c) {
  c.state_waiters.notify_all();
  c.accept_waiters.notify_all();
  c.open_waiters.notify_all();
  c.budget_waiters.notify_all();
  for (auto& [id, s] : c.streams) {
    // What came before the end in this round is readable before the end is.
    auto dropped = detail::deliver_staged(*s);
    if (dropped > 0 && c.ng) ngtcp2_conn_extend_max_offset(c.ng, dropped);
    {
      std::lock_guard lk(s->rx_mu);
      s->conn_down = true;
      s->rx_waiters.notify_all();
    }
    s->tx_waiters.notify_all();
  }
}

void EndpointState::destroy(ConnState& c) {
  if (c.phase == Phase::Gone) return;
  c.phase = Phase::Gone;
  if (!c.close_info) c.close_info = CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
  for (const auto& key : c.cids) {
    auto it = routes.find(key);
    if (it != routes.end() && it->second == &c) routes.erase(it);
  }
  c.cids.clear();
  fail_waiters(c);  // what came before the end stays readable
  for (auto& [id, s] : c.streams) s->ng_open = false;
  c.streams.clear();
  c.send_queue.clear();
  c.spare_chunks.clear();
  if (c.ng) {
    ngtcp2_conn_del(c.ng);
    c.ng = nullptr;
  }
  if (c.tls) {
    gnutls_deinit(c.tls);
    c.tls = nullptr;
  }
  auto keep = conns[&c];
  conns.erase(&c);
  // The timer belongs to the strand; its handler sees the connection is gone.
  maybe_stop();
}

void EndpointState::shutdown() {
  std::lock_guard lk(mu);
  user_gone = true;
  closed = true;
  std::vector<std::shared_ptr<ConnState>> all;
  for (auto& [p, c] : conns) all.push_back(c);
  for (auto& c : all) destroy(*c);
  dirty.clear();
  incoming.clear();
  pending_by_dcid.clear();
  accept_waiters.notify_all();
  driving.store(false, std::memory_order_release);
  self.reset();
}

void EndpointState::drop_draining() {
  std::vector<std::shared_ptr<ConnState>> draining;
  for (auto& [p, c] : conns)
    if (c->phase == Phase::Draining) draining.push_back(c);
  for (auto& c : draining) destroy(*c);
}

void EndpointState::maybe_stop() {
  if (user_gone && conns.empty() && self) {
    // Release the driver's own reference on the strand, after this call returns.
    driving.store(false, std::memory_order_release);
    asio::post(strand, [s = std::move(self)] {});
  }
}

void EndpointState::local_close(ConnState& c, CloseInfo info, std::uint64_t code, bool app, std::string_view reason) {
  if (c.phase == Phase::Closing || c.phase == Phase::Draining || c.phase == Phase::Gone) return;
  c.close_info = std::move(info);
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (app)
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  else
    ngtcp2_ccerr_set_transport_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  const std::size_t size = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c.ng), 1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto ts = now_ts();
  // A client closing as soon as its handshake completed may not have sent
  // its last handshake flight yet, and ngtcp2's close packet does not carry
  // it. It goes first, even where pacing would hold it a little longer:
  // otherwise the server sees its handshake fail and never learns the code
  // and reason of the close. ngtcp2 paces that flight like any other packet
  // (only acknowledgements pass) and offers no way to send it regardless,
  // and pacing can hold it past every other timer of the connection, so when
  // nothing could be written it is tried again a little later.
  if (c.phase == Phase::Open && !c.handshake_confirmed) {
    const ngtcp2_tstamp limit = ts + 50 * NGTCP2_MILLISECONDS;
    auto flush_ts = std::max(ts, std::min(ngtcp2_conn_get_expiry(c.ng), limit));
    for (int written = 0; written < 8;) {
      std::vector<std::uint8_t> pkt(size);
      ngtcp2_pkt_info pi;
      auto w = ngtcp2_conn_write_pkt(c.ng, &ps.path, &pi, pkt.data(), pkt.size(), flush_ts);
      if (w < 0 || (w == 0 && (written > 0 || flush_ts == limit))) break;
      if (w == 0) {
        flush_ts = std::min(limit, flush_ts + 5 * NGTCP2_MILLISECONDS);
        continue;
      }
      pkt.resize(static_cast<std::size_t>(w));
      c.pending.push_back(
          PendingPacket{std::move(pkt), ps.path.remote.addrlen ? to_socket_addr(ps.path.remote) : c.remote});
      ++written;
    }
    ts = flush_ts;
  }
  std::vector<std::uint8_t> buf(size);
  auto n = ngtcp2_conn_write_connection_close(c.ng, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, ts);
  if (n <= 0) {
    // Nothing can be sent in this state (e.g. before any key): just go.
    destroy(c);
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  c.close_pkt = std::move(buf);
  c.close_pkt_due = true;
  c.phase = Phase::Closing;
  c.close_deadline = ts + 3 * ngtcp2_conn_get_pto(c.ng);
  fail_waiters(c);
  kick(c);
}

void EndpointState::handle_error(ConnState& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      c.phase = Phase::Draining;
      c.close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.ng);
      const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(c.ng);
      CloseInfo info;
      info.by_peer = true;
      info.code = ccerr.error_code;
      info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      if (c.reset_received)
        info.kind = CloseInfo::Kind::Reset;
      else if (ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION)
        info.kind = CloseInfo::Kind::ApplicationClosed;
      else
        info.kind = CloseInfo::Kind::TransportError;
      c.close_info = std::move(info);
      if (user_gone) {
        destroy(c);  // nobody is left to wait for (see ~Endpoint)
        return;
      }
      fail_waiters(c);
      kick(c);  // arms the draining timer
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      c.close_info = CloseInfo{CloseInfo::Kind::TimedOut, false, 0, {}};
      destroy(c);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      c.close_info = CloseInfo{CloseInfo::Kind::VersionMismatch, true, 0, {}};
      destroy(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
      c.close_info = CloseInfo{CloseInfo::Kind::TransportError, false, 0, ngtcp2_strerror(rv)};
      destroy(c);
      return;
    default: {
      std::uint64_t code;
      std::string reason = ngtcp2_strerror(rv);
      if (c.alpn_missing) {
        code = NGTCP2_CRYPTO_ERROR | 120;  // no_application_protocol
        reason = "peer chose no application protocol";
      } else if (rv == NGTCP2_ERR_CRYPTO) {
        auto alert = ngtcp2_conn_get_tls_alert(c.ng);
        code = NGTCP2_CRYPTO_ERROR | alert;
        reason += " (TLS alert " + std::to_string(alert) + ")";
      } else {
        code = ngtcp2_err_infer_quic_transport_error_code(rv);
      }
      local_close(c, CloseInfo{CloseInfo::Kind::TransportError, false, code, reason}, code, false, {});
      return;
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------

Error CloseInfo::to_error() const {
  auto connection = [](ErrorKind kind, std::string text) {
    return Error(kind, std::move(text)).with_origin(ErrorOrigin::Connection);
  };
  switch (kind) {
    case Kind::LocallyClosed:
      return connection(ErrorKind::Closed, "QUIC connection closed locally (code " + std::to_string(code) + ")");
    case Kind::ApplicationClosed:
      return connection(ErrorKind::ConnectionAborted,
                        "QUIC connection closed by peer (code " + std::to_string(code) + "): " + reason);
    case Kind::TransportError:
      return connection(ErrorKind::ConnectionAborted, std::string("QUIC connection failed") +
                                                          (by_peer ? " by peer" : "") + " (transport error " +
                                                          std::to_string(code) + "): " + reason);
    case Kind::TimedOut:
      return connection(ErrorKind::TimedOut, "QUIC connection timed out");
    case Kind::Reset:
      return connection(ErrorKind::ConnectionReset, "QUIC connection reset by peer");
    case Kind::VersionMismatch:
      return connection(ErrorKind::Unsupported, "QUIC connection: no common protocol version");
    case Kind::EndpointClosed:
      break;
  }
  return connection(ErrorKind::Closed, "QUIC connection: endpoint closed");
}

bool is_transport_error(const Error& error) {
  // An abandoned call is the caller's own doing, whatever lies beneath it.
  if (error.is(ErrorKind::Cancelled)) return false;
  for (const Error* e = &error; e; e = e->cause())
    if (e->origin() != ErrorOrigin::None) return true;
  return false;
}

}  // namespace linkrill::quic
