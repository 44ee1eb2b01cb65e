// Routing by connection id: each datagram to its connection, a client's
// first Initial to an attempt that waits for accept() or is refused, an
// unknown version to version negotiation; and the set-up of a connection's
// ngtcp2 state for a dial or an accepted attempt. Mutex held throughout.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <vector>

#include "net/quic/detail.hpp"

namespace linkrill::quic::detail {

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, out, n); }

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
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
  // Stream windows grow in apply_read_credit, within a budget the
  // connection's streams share; ngtcp2's own growth knows no such budget.
  s.max_stream_window = 0;
  // Packets grow past the usual 1,452 bytes where the path carries it
  // (loopback, a jumbo-frame network): most of a packet's CPU is its own
  // (header, encryption call, system call), not its bytes. The socket sets
  // don't-fragment, so a probe the path cannot carry is lost, never split.
  // ngtcp2 probes each path once and never lowers what passed: a path that
  // shrinks later is watched for in path_size.cpp.
  s.max_tx_udp_payload_size = kJumboUdpPayload;
  s.pmtud_probes = kPathProbes;
  s.pmtud_probeslen = std::size(kPathProbes);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count());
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
    // The handshake's own id gets a token too: a peer that never moved to
    // another id must also recognise a reset.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret, sizeof(secret), &scid) != 0)
      return fail(ErrorKind::Other, "QUIC connection set-up: no stateless reset token");
    params.stateless_reset_token_present = 1;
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
  c->rx_growth_left = transport.receive_window;
  c->timer = std::make_unique<asio::steady_timer>(strand);
  register_cid(*c, cid_key(scid));
  if (odcid) register_cid(*c, cid_key(*odcid));
  conns[c.get()] = c;
  return c;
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

bool EndpointState::take_stateless_reset(std::span<const std::uint8_t> data, const SocketAddr& from) {
  // A reset carries no id of ours (its first bytes are random), so it is
  // known only by its last 16 bytes: the token the peer gave with one of
  // the ids this connection sends to.
  constexpr std::size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
  if (data.size() < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + kTokenLen) return false;
  const std::uint8_t* tail = data.data() + data.size() - kTokenLen;
  const auto remote = normalize(from);
  ConnState* hit = nullptr;
  std::vector<ngtcp2_cid_token> ids;
  for (auto& [p, c] : conns) {
    if (hit) break;
    if (!c->ng || c->remote != remote || (c->phase != Phase::Open && c->phase != Phase::Handshake)) continue;
    ids.resize(ngtcp2_conn_get_active_dcid(c->ng, nullptr));
    ids.resize(ngtcp2_conn_get_active_dcid(c->ng, ids.data()));
    for (const auto& id : ids) {
      std::uint8_t diff = 0;  // the whole token, whatever differs first
      for (std::size_t i = 0; i < kTokenLen; ++i) diff |= static_cast<std::uint8_t>(id.token[i] ^ tail[i]);
      if (id.token_present && diff == 0) hit = p;
    }
  }
  if (!hit) return false;
  // The peer has no state for the connection left: nothing more is sent.
  hit->reset_received = true;
  hit->close_info = CloseInfo{CloseInfo::Kind::Reset, true, 0, {}};
  destroy(*hit);
  return true;
}

void EndpointState::send_stateless_reset(std::size_t trigger_size, const std::uint8_t* dcid, std::size_t dcidlen,
                                         const SocketAddr& to) {
  // A reset is always smaller than what drew it, so two endpoints that
  // both lost their state cannot answer each other's resets for ever; a
  // datagram too small to be a packet of ours (a punching probe) draws
  // nothing. Resets are limited per second, in all and per address, and
  // what one costs to send is bounded by the queue of the endpoint's own
  // packets.
  const auto now = std::chrono::steady_clock::now();
  if (now - reset_window_start >= std::chrono::seconds(1)) {
    reset_window_start = now;
    resets_in_window = 0;
    resets_by_address.clear();
  }
  const SocketAddr dest = normalize(to);
  auto mine = std::find_if(resets_by_address.begin(), resets_by_address.end(),
                           [&](const auto& e) { return e.first == dest.address(); });
  if (closed || trigger_size < kMinResetTrigger || dcidlen != kCidLen || resets_in_window >= kMaxResetsPerSecond ||
      (mine != resets_by_address.end() && mine->second >= kMaxResetsPerAddressPerSecond) || ep_tx.size() >= 256) {
    ++stats.datagrams_dropped;
    return;
  }
  ngtcp2_cid cid{};
  cid.datalen = dcidlen;
  std::memcpy(cid.data, dcid, dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret, sizeof(secret), &cid) != 0) {
    ++stats.datagrams_dropped;
    return;
  }
  const std::size_t size = std::min(trigger_size - 1, kMaxResetSize);
  std::uint8_t rand[kMaxResetSize];
  const std::size_t randlen = size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(rand, randlen);
  std::vector<std::uint8_t> buf(size);
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rand, randlen);
  if (n <= 0) {
    ++stats.datagrams_dropped;
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  ++resets_in_window;
  if (mine != resets_by_address.end()) ++mine->second;
  else resets_by_address.emplace_back(dest.address(), 1);
  ++stats.stateless_resets_sent;
  ep_tx.push_back(PendingPacket{std::move(buf), dest});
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
  // Unknown destination: a short-header packet is for a connection this
  // endpoint no longer has (it may have started again since) and is told
  // so; otherwise only a client's first Initial opens anything.
  if (vc.version == 0) {
    if (!take_stateless_reset(data, from)) send_stateless_reset(data.size(), vc.dcid, vc.dcidlen, from);
    return;
  }
  if (!options.server) {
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

}  // namespace linkrill::quic::detail
