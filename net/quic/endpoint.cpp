// The endpoint driver: routing by connection id, accepting and refusing
// attempts, version negotiation, the packet write loop with pacing, timers,
// and the closing and draining periods.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <atomic>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "net/quic/detail.hpp"

namespace linkrill::quic {

using namespace detail;

namespace {

std::atomic<std::uint64_t> g_next_stable_id{1};

// Shuts down the endpoints of an execution context when the context goes.
class EndpointRegistry final : public asio::execution_context::service {
 public:
  using key_type = EndpointRegistry;
  static inline asio::execution_context::id id;
  explicit EndpointRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(const std::shared_ptr<EndpointState>& ep) {
    std::lock_guard lk(mu_);
    std::erase_if(eps_, [](const auto& w) { return w.expired(); });
    eps_.push_back(ep);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointState>> eps;
    {
      std::lock_guard lk(mu_);
      eps.swap(eps_);
    }
    for (auto& w : eps)
      if (auto ep = w.lock()) ep->shutdown();
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<EndpointState>> eps_;
};

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, out, n); }

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

SocketAddr to_socket_addr(const ngtcp2_addr& a) {
  SocketAddr ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

ngtcp2_addr as_ngtcp2(const SocketAddr& ep) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

constexpr std::size_t kSpareChunks = 4;

// ---- ngtcp2 callbacks (mutex held: they run inside ngtcp2 calls) ----

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  c->peer_certs = tls_peer_certificates(c->tls);
  c->alpn = tls_selected_alpn(c->tls);
  if (c->alpn.empty() && !c->tls_config->options().alpn.empty()) {
    c->alpn_missing = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->phase = Phase::Open;
  c->handshake_completed = true;
  c->state_waiters.notify_all();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  c->handshake_confirmed = true;
  c->state_waiters.notify_all();
  return 0;
}

int on_recv_stream_data(ngtcp2_conn* ng, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void*, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (!s) return 0;
  if (s->rx_stopped || s->rx_reset) {
    ngtcp2_conn_extend_max_offset(ng, len);  // nobody will read it: give the credit back
    return 0;
  }
  s->rx_staged.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_staged_fin = true;
  if (!s->staged_listed) {
    auto& c = *s->conn;
    if (auto it = c.streams.find(id); it != c.streams.end()) {
      s->staged_listed = true;
      c.ep->staged.push_back(it->second);
    }
  }
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  bool freed = false;
  auto& c = *s->conn;
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked && s->cur_chunk > 0) {
    auto& front = s->tx.front();
    s->tx_base += front.size();
    c.tx_buffered -= front.size();
    if (c.spare_chunks.size() < kSpareChunks && front.capacity() >= kMaxChunk) {
      front.clear();
      c.spare_chunks.push_back(std::move(front));
    }
    s->tx.pop_front();
    --s->cur_chunk;
    freed = true;
  }
  // The spares stay even when everything written is acknowledged: a writer
  // that falls behind the network for a moment would otherwise copy its next
  // megabytes into fresh pages, a page fault every 4 KiB.
  if (freed) c.budget_waiters.notify_all();
  return 0;
}

int on_stream_open(ngtcp2_conn* ng, int64_t id, void* user_data) {
  auto* c = conn_of(user_data);
  if (!ngtcp2_is_bidi_stream(id)) {
    // Nothing here uses unidirectional streams: each is stopped at once, and
    // ngtcp2 closes it once the peer has reset or finished it. Its credit
    // comes back only then, so at most the advertised number are open.
    ngtcp2_conn_shutdown_stream_read(ng, 0, id, 0);
    return 0;
  }
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->conn = c;
  s->unaccepted = true;
  ngtcp2_conn_set_stream_user_data(ng, id, s.get());
  c->streams[id] = s;
  c->accept_queue.push_back(s);
  c->accept_waiters.notify_all();
  return 0;
}

int on_stream_close(ngtcp2_conn* ng, uint32_t, int64_t id, uint64_t, void* user_data, void* stream_user_data) {
  auto* c = conn_of(user_data);
  bool credit_now = true;
  if (auto* s = static_cast<StreamState*>(stream_user_data)) {
    s->ng_open = false;
    credit_now = !s->unaccepted;
    if (!s->fin_sent && !s->tx_reset) s->tx_shut = true;
    drop_tx(*c, *s);
    // The end may have come in this round.
    if (auto dropped = deliver_staged(*s)) ngtcp2_conn_extend_max_offset(ng, dropped);
    {
      std::lock_guard lk(s->rx_mu);
      if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) s->rx_reset = 0;
      s->rx_waiters.notify_all();
    }
    s->tx_waiters.notify_all();
  }
  c->streams.erase(id);
  if (c->tx_buffered == 0) c->spare_chunks.clear();  // no writer left to reuse them soon
  // The peer's stream credit comes back once a stream of its is gone; one
  // still waiting for accept_bi keeps its slot (accept_bi returns it), so at
  // most the advertised number of streams wait there.
  if (!ngtcp2_conn_is_local_stream(ng, id)) {
    if (!ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_uni(ng, 1);
    else if (credit_now)
      ngtcp2_conn_extend_max_streams_bidi(ng, 1);
  }
  return 0;
}

int on_stream_reset(ngtcp2_conn* ng, int64_t, uint64_t, uint64_t code, void*, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (!s) return 0;
  std::size_t dropped = s->rx_staged.clear();
  s->rx_staged_fin = false;
  {
    std::lock_guard lk(s->rx_mu);
    if (!s->rx_reset) s->rx_reset = code;
    dropped += s->rx.clear();
    s->rx_waiters.notify_all();
  }
  ngtcp2_conn_extend_max_offset(ng, dropped);
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user_data, void* stream_user_data) {
  auto* c = conn_of(user_data);
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (!s) return 0;
  s->tx_blocked = false;
  if (s->wants_send() && !s->queued) {
    auto it = c->streams.find(s->id);
    if (it != c->streams.end()) {
      s->queued = true;
      c->send_queue.push_back(it->second);
    }
  }
  return 0;
}

int on_extend_max_local_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  conn_of(user_data)->open_waiters.notify_all();
  return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = conn_of(user_data);
  do {
    *cid = random_cid(cidlen);
  } while (c->ep->routes.count(cid_key(*cid)));
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->secret, sizeof(c->ep->secret), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->register_cid(*c, cid_key(*cid));
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = conn_of(user_data);
  auto key = cid_key(*cid);
  auto it = c->ep->routes.find(key);
  if (it != c->ep->routes.end() && it->second == c) c->ep->routes.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  conn_of(user_data)->reset_received = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.recv_stateless_reset = on_stateless_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_local_bidi;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->ng; }

}  // namespace

namespace detail {

std::size_t deliver_staged(StreamState& s) {
  if (s.rx_staged.empty() && !s.rx_staged_fin) return 0;
  std::size_t dropped = 0;
  std::lock_guard lk(s.rx_mu);
  if (s.rx_stopped || s.rx_reset) {
    dropped = s.rx_staged.clear();
  } else {
    s.rx.splice_from(s.rx_staged);
    if (s.rx_staged_fin) s.rx_fin = true;
  }
  s.rx_staged_fin = false;
  s.rx_waiters.notify_all();
  return dropped;
}

void EndpointState::deliver_staged() {
  for (auto& s : staged) {
    s->staged_listed = false;
    auto dropped = detail::deliver_staged(*s);
    if (dropped > 0 && s->conn->ng) ngtcp2_conn_extend_max_offset(s->conn->ng, dropped);
  }
  staged.clear();
}

void drop_tx(ConnState& c, StreamState& s) {
  std::uint64_t held = 0;
  for (auto& chunk : s.tx) held += chunk.size();
  c.tx_buffered -= held;
  s.tx.clear();
  s.cur_chunk = s.cur_off = 0;
  c.budget_waiters.notify_all();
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

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportConfig& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count());
  // BBR is ngtcp2's second version of it, the only one 1.x keeps: with the
  // first, a loopback transfer paced itself far below what the path carries,
  // and the same 2 GiB moved 1.5-1.9 times faster with the second, at less
  // CPU per byte.
  s.cc_algo = t.congestion == CongestionControl::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  s.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count());
  // An acknowledgement for every eighth packet instead of every second: on a
  // bulk transfer the acknowledgements are a large share of all packets each
  // side encrypts, sends, wakes for and decrypts. Packets out of order are
  // still acknowledged at once, and the peer's maximum delay bounds the wait.
  s.ack_thresh = kAckThreshold;
  s.max_stream_window = t.max_stream_receive_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count());
}

ConnState::~ConnState() {
  if (ng) ngtcp2_conn_del(ng);
  if (tls) gnutls_deinit(tls);
}

SocketAddr EndpointState::normalize(const SocketAddr& addr) const {
  if (local.address().is_v6() && addr.address().is_v4())
    return SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, addr.address().to_v4()), addr.port());
  return addr;
}

void EndpointState::register_cid(ConnState& c, const CidKey& key) {
  routes[key] = &c;
  c.cids.push_back(key);
}

Result<std::shared_ptr<ConnState>> EndpointState::new_conn(bool server, const std::shared_ptr<const TlsConfig>& tls,
                                                           const TransportConfig& transport, const SocketAddr& remote,
                                                           const ngtcp2_cid& dcid, const ngtcp2_cid* odcid,
                                                           std::uint32_t version, std::string_view server_name) {
  if (!tls) return fail(ErrorKind::InvalidInput, "no TLS configuration");
  auto c = std::make_shared<ConnState>();
  c->ep = this;
  c->ep_keep = shared_from_this();
  c->is_server = server;
  c->tls_config = tls;
  c->transport = transport;
  c->remote = normalize(remote);
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, transport);
  ngtcp2_cid scid;
  do {
    scid = random_cid(kCidLen);
  } while (routes.count(cid_key(scid)));
  ngtcp2_path path{as_ngtcp2(local), as_ngtcp2(c->remote), nullptr};
  auto callbacks = make_callbacks(server);
  int rv;
  if (server) {
    params.original_dcid = *odcid;
    params.original_dcid_present = 1;
    random_bytes(params.stateless_reset_token, sizeof(params.stateless_reset_token));
    params.stateless_reset_token_present = 0;
    rv = ngtcp2_conn_server_new(&c->ng, &dcid, &scid, &path, version, &callbacks, &settings, &params, nullptr,
                                c.get());
  } else {
    rv = ngtcp2_conn_client_new(&c->ng, &dcid, &scid, &path, version, &callbacks, &settings, &params, nullptr,
                                c.get());
  }
  if (rv != 0) return fail(ErrorKind::Other, std::string("QUIC connection set-up: ") + ngtcp2_strerror(rv));
  auto session = make_tls_session(*tls, &c->conn_ref, server_name);
  if (!session) return std::unexpected(std::move(session).error());
  c->tls = *session;
  ngtcp2_conn_set_tls_native_handle(c->ng, c->tls);
  if (transport.keep_alive_interval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->ng, static_cast<ngtcp2_duration>(transport.keep_alive_interval.count()));
  c->timer = std::make_unique<asio::steady_timer>(strand);
  register_cid(*c, cid_key(scid));
  if (odcid) register_cid(*c, cid_key(*odcid));
  conns[c.get()] = c;
  return c;
}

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

void EndpointState::refuse_attempt(Incoming::Attempt& a) {
  a.answered = true;
  pending_by_dcid.erase(cid_key(a.dcid));
  std::vector<std::uint8_t> buf(kMinInitialDatagram + 100);
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), a.version, &a.scid, &a.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  ++stats.refused;
  if (n <= 0 || ep_tx.size() >= 256) return;
  buf.resize(static_cast<std::size_t>(n));
  ep_tx.push_back(PendingPacket{std::move(buf), a.remote});
  post_flush();
}

void EndpointState::handle_datagram(std::span<const std::uint8_t> data, const SocketAddr& from) {
  ++stats.datagrams_received;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram the size of a real Initial earns an answer: small
    // punching probes must draw nothing.
    if (!options.server || closed || data.size() < kMinInitialDatagram || ep_tx.size() >= 256) {
      ++stats.datagrams_dropped;
      return;
    }
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::vector<std::uint8_t> buf(256 + vc.dcidlen + vc.scidlen);
    std::uint8_t unused;
    random_bytes(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      ep_tx.push_back(PendingPacket{std::move(buf), normalize(from)});
      ++stats.version_negotiations_sent;
      post_flush();
    }
    return;
  }
  if (rv != 0) {
    ++stats.datagrams_dropped;
    return;
  }
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = routes.find(key); it != routes.end()) {
    conn_recv(*it->second, data, from);
    return;
  }
  // Unknown destination: only a client's first Initial opens anything. No
  // stateless reset is ever sent, so stray datagrams draw no reply.
  if (vc.version == 0 || !options.server) {
    ++stats.datagrams_dropped;
    return;
  }
  if (auto it = pending_by_dcid.find(key); it != pending_by_dcid.end()) {
    if (it->second->datagrams.size() < 8) it->second->datagrams.emplace_back(data.begin(), data.end());
    return;
  }
  ngtcp2_pkt_hd hd;
  if (data.size() < kMinInitialDatagram || ngtcp2_accept(&hd, data.data(), data.size()) != 0 ||
      hd.type != NGTCP2_PKT_INITIAL) {
    ++stats.datagrams_dropped;
    return;
  }
  auto a = std::make_shared<Incoming::Attempt>();
  a->ep = weak_from_this();
  a->dcid = hd.dcid;
  a->scid = hd.scid;
  a->version = hd.version;
  a->remote = normalize(from);
  a->datagrams.emplace_back(data.begin(), data.end());
  if (closed || incoming.size() >= options.max_pending_incoming) {
    refuse_attempt(*a);
    return;
  }
  pending_by_dcid[key] = a;
  incoming.push_back(a);
  accept_waiters.notify_all();
}

// ---- driver, on the strand ----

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

void EndpointState::add_out(std::span<const std::uint8_t> data, const SocketAddr& to) {
  std::size_t at = out.empty() ? 0 : out.back().offset + out.back().len;
  if (out_buf.size() < at + data.size()) out_buf.resize(at + data.size());
  std::memcpy(out_buf.data() + at, data.data(), data.size());
  out.push_back(OutPacket{at, data.size(), to});
}

void EndpointState::send_out() {
  if (out.empty()) return;
  bool start;
  {
    std::lock_guard lk(send_mu);
    std::unique_ptr<SendBatch> b;
    if (!send_free.empty()) {
      b = std::move(send_free.back());
      send_free.pop_back();
    } else {
      b = std::make_unique<SendBatch>();
    }
    // The buffers trade places: the next write fills the batch's old ones,
    // which keep their size, so no page is faulted in again.
    std::swap(b->buf, out_buf);
    std::swap(b->pkts, out);
    out.clear();
    b->next = 0;
    send_q.push_back(std::move(b));
    ++batches_queued;
    start = !sender_running;
    sender_running = true;
  }
  if (start) asio::post(io, [s = shared_from_this()] { s->run_sender(); });
}

bool EndpointState::send_queue_full() {
  std::lock_guard lk(send_mu);
  if (send_q.size() < kMaxSendBatches) return false;
  writes_waiting = true;
  return true;
}

bool EndpointState::send_batch(SendBatch& b) {
  auto& pkts = b.pkts;
  std::uint64_t sent = 0;
  bool all = true;
  while (b.next < pkts.size()) {
    std::size_t i = b.next, j = i;
    send_spans.clear();
    while (j < pkts.size() && pkts[j].to == pkts[i].to) {
      send_spans.emplace_back(b.buf.data() + pkts[j].offset, pkts[j].len);
      ++j;
    }
    auto taken = sock->try_send_many(send_spans, pkts[i].to);
    if (!taken) {
      b.next = j;  // the outlet is gone; QUIC's own timers end the connection
      continue;
    }
    sent += *taken;
    b.next = i + *taken;
    if (*taken < j - i) {
      all = false;
      break;
    }
  }
  datagrams_sent.fetch_add(sent, std::memory_order_relaxed);
  return all;
}

void EndpointState::run_sender() {
  {
    // One sender at a time, whatever wakes it twice: a second one leaves
    // word for the first to look at the socket again before it stops.
    std::lock_guard lk(send_mu);
    if (sender_busy) {
      sender_again = true;
      return;
    }
    sender_busy = true;
  }
  for (;;) {
    SendBatch* b;
    {
      std::lock_guard lk(send_mu);
      sender_waiting = false;
      sender_again = false;  // this round looks at the socket anyway
      if (send_q.empty()) {
        sender_running = false;
        sender_busy = false;
        sent_waiters.notify_all();
        return;
      }
      b = send_q.front().get();
    }
    if (!send_batch(*b)) {
      {
        std::lock_guard lk(send_mu);
        sender_waiting = true;
        sent_waiters.notify_all();  // held back by a full socket counts as flushed
      }
      const bool room = sock->poll_writable(sender_waker);
      {
        std::lock_guard lk(send_mu);
        if (!room && sender_again) continue;  // woken while still here
        sender_busy = false;
      }
      if (room) asio::post(io, [s = shared_from_this()] { s->run_sender(); });
      return;
    }
    bool flush_now;
    {
      std::lock_guard lk(send_mu);
      auto done = std::move(send_q.front());
      send_q.pop_front();
      ++batches_sent;
      if (send_free.size() < kMaxSendBatches) {
        done->pkts.clear();
        send_free.push_back(std::move(done));
      }
      flush_now = std::exchange(writes_waiting, false);
      sent_waiters.notify_all();
    }
    if (flush_now) asio::post(strand, [s = shared_from_this()] { s->flush(); });
  }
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
  write_conn(c);
  rearm(c);
  return true;
}

void EndpointState::write_conn(ConnState& c) {
  for (auto& p : c.pending) add_out(p.data, p.to);
  c.pending.clear();
  if (c.phase == Phase::Closing) {
    if (c.close_pkt_due) {
      c.close_pkt_due = false;
      add_out(c.close_pkt, c.remote);
    }
    return;
  }
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  apply_read_credit(c);

  auto ts = now_ts();
  std::size_t bufsize = ngtcp2_conn_get_max_tx_udp_payload_size(c.ng);
  std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.ng);
  // One burst carries about two milliseconds at the pacing rate (TCP's
  // segment autosizing takes one), and never less than ngtcp2's quantum (at
  // most 64 KB): at high rates a burst of 64 KB would wake the pacing timer
  // thousands of times a second, and on a busy machine each late wake-up is
  // sending time lost. ngtcp2 keeps its pacing rate to itself; the window
  // over the smoothed round trip stands in for it, and as BBR's window is
  // twice the path's bandwidth-delay product, a millisecond of that rate is
  // about two of the pacing rate.
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(c.ng, &ci);
  const std::size_t per_2ms =
      ci.smoothed_rtt > 0 ? static_cast<std::size_t>(ci.cwnd * NGTCP2_MILLISECONDS / ci.smoothed_rtt) : 0;
  const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(c.ng), per_2ms);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / path_max, 1, kMaxBurstPackets);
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
      return;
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
}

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

// ---- Endpoint ----

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor executor,
                                                   std::shared_ptr<DatagramSocket> socket, Options options) {
  auto local = socket->local_addr();
  if (!local) return std::unexpected(context(std::move(local), "QUIC endpoint").error());
  auto st = std::make_shared<EndpointState>();
  st->io = executor;
  st->strand = asio::make_strand(executor);
  st->sock = std::move(socket);
  st->local = *local;
  st->options = std::move(options);
  st->readable_waker = st->make_waker(&EndpointState::on_readable);
  st->sender_waker = [w = std::weak_ptr<EndpointState>(st)] {
    if (auto self = w.lock()) asio::post(self->io, [self] { self->run_sender(); });
  };
  random_bytes(st->secret, sizeof(st->secret));
  st->self = st;
  st->driving.store(true, std::memory_order_relaxed);
  asio::use_service<EndpointRegistry>(asio::query(executor, asio::execution::context)).add(st);
  asio::post(st->strand, [st] { st->on_readable(); });
  return std::make_shared<Endpoint>(st);
}

Endpoint::Endpoint(std::shared_ptr<EndpointState> st) : st_(std::move(st)) {}

Endpoint::~Endpoint() {
  std::lock_guard lk(st_->mu);
  st_->user_gone = true;
  st_->closed = true;
  for (auto& a : st_->incoming)
    if (!a->answered) st_->refuse_attempt(*a);
  st_->incoming.clear();
  st_->accept_waiters.notify_all();
  // A draining connection only waits out stray packets and never sends
  // again; kept, it would hold the endpoint and its socket for three PTOs,
  // past the end of a runtime that stops meanwhile, whose strands then can
  // no longer end the socket's loops.
  st_->drop_draining();
  st_->maybe_stop();
}

void Endpoint::set_server_config(std::optional<ServerConfig> config) {
  std::lock_guard lk(st_->mu);
  st_->options.server = std::move(config);
}

void Endpoint::set_default_client_config(ClientConfig config) {
  std::lock_guard lk(st_->mu);
  st_->options.client = std::move(config);
}

Result<SocketAddr> Endpoint::local_addr() const { return st_->local; }

EndpointStats Endpoint::stats() const {
  std::lock_guard lk(st_->mu);
  auto stats = st_->stats;
  stats.datagrams_sent = st_->datagrams_sent.load(std::memory_order_relaxed);
  return stats;
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  for (auto& a : st_->incoming)
    if (!a->answered) st_->refuse_attempt(*a);
  st_->incoming.clear();
  st_->accept_waiters.notify_all();
  std::vector<std::shared_ptr<ConnState>> all;
  for (auto& [p, c] : st_->conns) all.push_back(c);
  for (auto& c : all)
    st_->local_close(*c, CloseInfo{CloseInfo::Kind::LocallyClosed, false, code, std::string(reason)}, code, true,
                     reason);
}

Task<void> Endpoint::flushed() {
  // Writes run on the strand in order: a turn of it behind the flushes
  // already posted is a turn after they queued their batches, and then the
  // sender has to take those.
  auto st = st_;
  co_await asio::post(st->strand, asio::use_awaitable);
  std::uint64_t upto;
  {
    std::lock_guard lk(st->send_mu);
    upto = st->batches_queued;
  }
  auto ready = [&] { return st->batches_sent >= upto || st->sender_waiting; };
  for (;;) {
    if (!co_await wait_on(st->send_mu, st->sent_waiters, st, ready)) co_return;
    std::lock_guard lk(st->send_mu);
    if (ready()) co_return;
  }
}

namespace {

// Waits for the handshake of `c`; closes the connection unless it succeeds.
Task<Result<std::shared_ptr<Connection>>> finish_handshake(std::shared_ptr<ConnState> c) {
  auto* ep = c->ep;
  bool ok = co_await wait_on(ep->mu, c->state_waiters, c, [&] { return c->phase != Phase::Handshake; });
  std::lock_guard lk(ep->mu);
  // A peer may close right after its last handshake packet, before this
  // wakes: the connection was still made, and its close() tells why it ended.
  if (!ok || !c->handshake_completed) {
    if (c->phase == Phase::Handshake)
      ep->local_close(*c, CloseInfo{CloseInfo::Kind::LocallyClosed, false, 0, {}}, 0, true, {});
    if (!ok) co_return fail(ErrorKind::Cancelled, "QUIC handshake cancelled");
    co_return fail(c->close_info->to_error().context("QUIC handshake failed"));
  }
  co_return std::make_shared<Connection>(c, g_next_stable_id.fetch_add(1), c->peer_certs, c->alpn);
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect(SocketAddr to, std::string server_name) {
  std::optional<ClientConfig> cfg;
  {
    std::lock_guard lk(st_->mu);
    cfg = st_->options.client;
  }
  if (!cfg) co_return fail(ErrorKind::InvalidInput, "QUIC endpoint has no client configuration");
  co_return co_await connect_with(std::move(*cfg), to, std::move(server_name));
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect_with(ClientConfig config, SocketAddr to,
                                                                 std::string server_name) {
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) co_return fail(ErrorKind::Closed, "QUIC endpoint closed");
    auto made = st_->new_conn(false, config.tls, config.transport, to, random_cid(kCidLen), nullptr,
                              NGTCP2_PROTO_VER_V1, server_name);
    if (!made) co_return std::unexpected(std::move(made).error());
    c = std::move(*made);
    st_->kick(*c);
  }
  co_return co_await finish_handshake(std::move(c));
}

Task<std::optional<Incoming>> Endpoint::accept() {
  auto st = st_;
  for (;;) {
    bool ok = co_await wait_on(st->mu, st->accept_waiters, st,
                               [&] { return !st->incoming.empty() || st->closed; });
    if (!ok) co_return std::nullopt;
    std::lock_guard lk(st->mu);
    while (!st->incoming.empty()) {
      auto a = std::move(st->incoming.front());
      st->incoming.pop_front();
      if (!a->answered) co_return Incoming(std::move(a));
    }
    if (st->closed) co_return std::nullopt;
  }
}

// ---- Incoming ----

Incoming::Incoming(std::shared_ptr<Attempt> attempt) : attempt_(std::move(attempt)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    refuse();
    attempt_ = std::move(other.attempt_);
  }
  return *this;
}
Incoming::~Incoming() { refuse(); }

SocketAddr Incoming::remote_address() const { return attempt_ ? attempt_->remote : SocketAddr{}; }

void Incoming::refuse() {
  if (!attempt_) return;
  if (auto ep = attempt_->ep.lock()) {
    std::lock_guard lk(ep->mu);
    if (!attempt_->answered) ep->refuse_attempt(*attempt_);
  }
  attempt_.reset();
}

Task<Result<std::shared_ptr<Connection>>> Incoming::accept() {
  auto a = std::move(attempt_);
  if (!a) co_return fail(ErrorKind::InvalidInput, "QUIC connection attempt already answered");
  auto ep = a->ep.lock();
  if (!ep) co_return fail(ErrorKind::Closed, "QUIC endpoint closed");
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lk(ep->mu);
    if (a->answered) co_return fail(ErrorKind::Closed, "QUIC connection attempt already answered");
    a->answered = true;
    ep->pending_by_dcid.erase(cid_key(a->dcid));
    if (!ep->options.server) co_return fail(ErrorKind::InvalidInput, "QUIC endpoint has no server configuration");
    auto made = ep->new_conn(true, ep->options.server->tls, ep->options.server->transport, a->remote, a->scid,
                             &a->dcid, a->version, {});
    if (!made) co_return std::unexpected(std::move(made).error());
    c = std::move(*made);
    for (auto& d : a->datagrams) ep->conn_recv(*c, d, a->remote);
    ep->deliver_staged();
    ep->kick(*c);
  }
  co_return co_await finish_handshake(std::move(c));
}

}  // namespace linkrill::quic
