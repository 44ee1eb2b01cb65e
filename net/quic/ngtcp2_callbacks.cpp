// What ngtcp2 calls back while it reads and writes a connection's packets:
// the handshake's progress, stream data in and acknowledged, streams opened,
// closed and reset, flow-control credit and connection ids. Each runs inside
// an ngtcp2 call, so with the endpoint's mutex held.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/quic/detail.hpp"

#include "net/common/buffer_store.hpp"

namespace linkrill::quic::detail {

namespace {

ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

constexpr std::size_t kSpareChunks = 4;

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
    } else if (s->took_buffers) {
      BufferStore::give(std::move(front));  // a writer's buffer: back for its next pieces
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
  open_rx_window(*c, *s);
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
    // What its window grew by is free for the others again.
    if (s->rx_window > c->transport.stream_receive_window)
      c->rx_growth_left += s->rx_window - std::exchange(s->rx_window, c->transport.stream_receive_window);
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
    s->rx.clear();  // delivered: their connection credit went back then
    s->rx_recounted = 0;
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
  count_ahead(*c, *s);
  s->tx_waiters.notify_all();  // a writer waiting for this stream's credit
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

}  // namespace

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

}  // namespace linkrill::quic::detail
