// Internal state of endpoints, connections and streams. Everything here is
// guarded by the owning endpoint's mutex unless said otherwise (driver-side
// work notifies waiters through DeferredWakeups, so they wake after the mutex
// is released); the timers and the socket's receiving side are only touched
// on the endpoint's strand, its sending side only by the sender.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/gnutls.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "net/quic/quic.hpp"
#include "net/quic/wait.hpp"

namespace linkrill::quic::detail {

// Our connection ids all have this length, so short-header packets can be
// routed without per-connection knowledge.
inline constexpr std::size_t kCidLen = 18;
inline constexpr std::size_t kMinInitialDatagram = 1200;
// The least a short-header packet of our peers is: 22 bytes more than the
// id they put in it (QUIC's rule for peers, so that a stateless reset drawn
// by any packet can be smaller than it). Smaller datagrams to an unknown id
// draw no stateless reset.
inline constexpr std::size_t kMinResetTrigger = kCidLen + 22;
// A stateless reset's size: one byte less than what drew it, up to this.
inline constexpr std::size_t kMaxResetSize = 64;
inline constexpr unsigned kMaxResetsPerSecond = 100;
// One address's share of them: a sender flooding stray packets leaves the
// rest for the peers of a previous run that need to hear of it.
inline constexpr unsigned kMaxResetsPerAddressPerSecond = kMaxResetsPerSecond / 4;
// One write buffers at most this much; acknowledged chunks of this size are
// kept for reuse.
inline constexpr std::size_t kMaxChunk = 1 << 20;
// A write of this much or more may hand its buffer to the stream instead of
// being copied.
inline constexpr std::size_t kTakeFrom = 64 * 1024;
// What all streams of a connection together may buffer past the peer's
// credit for them (and one handed-over buffer of at most kMaxChunk taken
// whole): bytes ready for when more credit comes. Those of streams whose
// readers stopped stay, but however many such streams there are they hold
// no more of the send window than this, and the others write within their
// credit.
inline constexpr std::uint64_t kSendAhead = 2 * kMaxChunk;
// The most packets one write of a connection produces before pacing.
inline constexpr std::size_t kMaxBurstPackets = 512;
// Written batches waiting for the socket; past this the writes wait.
inline constexpr std::size_t kMaxSendBatches = 3;
// Ack-eliciting packets received before an immediate acknowledgement.
inline constexpr std::size_t kAckThreshold = 8;
// A 9,000-byte IPv6 frame less its IPv6 and UDP headers.
inline constexpr std::uint16_t kJumboUdpPayload = 8952;
// The packet sizes probed, in this order, each skipped once a larger one
// passed or a smaller one did not: Ethernet's size over IPv4 first, then
// jumbo, then Ethernet over IPv6, a tunnel's and IPv6's least for the paths
// that took none of those.
inline constexpr std::uint16_t kPathProbes[] = {1454, kJumboUdpPayload, 1452, 1390, 1280};

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A connection id as a routing key; no allocation, as one is looked up for
// every datagram.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
};
struct CidKeyHash {
  std::size_t operator()(const CidKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
  }
};
inline CidKey cid_key(const std::uint8_t* data, std::size_t len) {
  CidKey k;
  k.len = static_cast<std::uint8_t>(std::min(len, k.bytes.size()));
  std::memcpy(k.bytes.data(), data, k.len);
  return k;
}
inline CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

inline SocketAddr to_socket_addr(const ngtcp2_addr& a) {
  SocketAddr ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

inline ngtcp2_addr as_ngtcp2(const SocketAddr& ep) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

// A byte queue in blocks: appends fill the last block, reads take blocks
// from the front, so no byte is moved twice. A couple of read blocks are
// kept for the next appends: filling fresh pages costs a fault per page.
class ByteFifo {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 8;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t block_count() const { return blocks_.size(); }
  void append(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        if (!spare_.empty()) {
          blocks_.push_back(std::move(spare_.back()));
          spare_.pop_back();
        } else {
          blocks_.emplace_back();
          blocks_.back().reserve(kBlock);
        }
      }
      auto& b = blocks_.back();
      std::size_t n = std::min(len, b.capacity() - b.size());
      b.insert(b.end(), data, data + n);
      data += n;
      len -= n;
      size_ += n;
    }
  }
  std::size_t pop(std::uint8_t* out, std::size_t max) {
    std::size_t done = 0;
    while (done < max && !blocks_.empty()) {
      auto& b = blocks_.front();
      std::size_t n = std::min(max - done, b.size() - head_);
      std::memcpy(out + done, b.data() + head_, n);
      done += n;
      head_ += n;
      if (head_ == b.size()) {
        give_back(std::move(b));
        blocks_.pop_front();
        head_ = 0;
      }
    }
    size_ -= done;
    return done;
  }
  // Up to `max` bytes of the front block as a buffer of their own (a spare
  // block when there is one, never zero-filled first).
  std::vector<std::uint8_t> pop_part(std::size_t max) {
    std::vector<std::uint8_t> out;
    if (blocks_.empty()) return out;
    if (!spare_.empty()) {
      out = std::move(spare_.back());
      spare_.pop_back();
    }
    auto& b = blocks_.front();
    const std::size_t n = std::min(max, b.size() - head_);
    out.assign(b.data() + head_, b.data() + head_ + n);
    head_ += n;
    size_ -= n;
    if (head_ == b.size()) {
      give_back(std::move(b));
      blocks_.pop_front();
      head_ = 0;
    }
    return out;
  }
  // Moves out whole blocks, front first, while they fit in `max` bytes, so
  // a reader can copy them without holding the lock.
  std::size_t take_blocks(std::vector<std::vector<std::uint8_t>>& out, std::size_t max) {
    std::size_t taken = 0;
    while (head_ == 0 && !blocks_.empty()) {
      auto& b = blocks_.front();
      if (b.size() > max - taken) break;
      taken += b.size();
      out.push_back(std::move(b));
      blocks_.pop_front();
    }
    size_ -= taken;
    return taken;
  }
  // Puts blocks a reader took (in their order) back in front of what is
  // left, as if they had not been read; empty ones are skipped.
  void put_back(std::span<std::vector<std::uint8_t>> taken) {
    if (taken.empty()) return;
    if (head_ > 0) {
      auto& f = blocks_.front();
      f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      if (it->empty()) continue;
      size_ += it->size();
      blocks_.push_front(std::move(*it));
    }
  }
  // Keeps blocks that were read for the next appends, as many as a reader
  // hands back at once (two quarter-megabyte pieces).
  void give_back(std::vector<std::uint8_t>&& b) {
    if (spare_.size() < kSpareBlocks && b.capacity() == kBlock) {
      b.clear();
      spare_.push_back(std::move(b));
    }
  }
  // Moves every block of `o` to the end of this one; a small last block is
  // copied instead, so each block here is at least half full but the last.
  // This one's spare blocks go to `o`, where the appends happen.
  void splice_from(ByteFifo& o) {
    while (!o.blocks_.empty()) {
      auto& b = o.blocks_.front();
      if (o.blocks_.size() == 1 && b.size() < kBlock / 2) {
        append(b.data(), b.size());
        o.give_back(std::move(b));
      } else {
        size_ += b.size();
        blocks_.push_back(std::move(b));
      }
      o.blocks_.pop_front();
    }
    o.size_ = 0;
    while (!spare_.empty() && o.spare_.size() < kSpareBlocks) {
      o.spare_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  std::size_t clear() {
    std::size_t n = size_;
    blocks_.clear();
    spare_.clear();
    head_ = size_ = 0;
    return n;
  }

 private:
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t head_ = 0;  // read position in the front block
  std::size_t size_ = 0;
};

struct PendingPacket {
  std::vector<std::uint8_t> data;
  SocketAddr to;
};

struct ConnState;
struct EndpointState;

struct StreamState {
  std::int64_t id = -1;
  ConnState* conn = nullptr;
  bool ng_open = true;  // ngtcp2 still holds the stream
  // A stream of the peer's waiting in the accept queue: its stream credit is
  // returned only once it has left the queue and ngtcp2 has closed it.
  bool unaccepted = false;

  // Receive half: guarded by rx_mu, not by the endpoint's mutex, so a
  // reader never waits for the driver's batches. Where both are held, the
  // endpoint's mutex is taken first.
  std::mutex rx_mu;
  ByteFifo rx;
  bool rx_fin = false;       // every byte up to the end has arrived
  bool rx_eof_seen = false;  // the reader has seen the end
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;
  bool conn_down = false;      // the connection is no longer open
  std::uint64_t rx_credit = 0;  // bytes read and not yet handed back to ngtcp2
  // The stream's receive window, and how much of it was read since the
  // reader's pace was last looked at, when (driver only, mutex held).
  std::uint64_t rx_window = 0;
  std::uint64_t rx_since = 0;
  ngtcp2_tstamp rx_mark_ts = 0;
  // Bytes at the front of rx that were read once and put back: their credit
  // was counted then, so reading them again counts none.
  std::uint64_t rx_recounted = 0;
  // The reader waits for this many bytes: new data that leaves fewer
  // wakes it not (an end, a reset or a stop always does).
  std::size_t rx_wake_at = 1;
  WaitList rx_waiters;
  // What one receive round brought, guarded by the endpoint's mutex: it
  // moves to rx under rx_mu once per round, not once per packet.
  ByteFifo rx_staged;
  bool rx_staged_fin = false;
  bool staged_listed = false;

  // Send half: chunks not yet acknowledged, the first starting at tx_base.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_acked = 0;
  std::size_t cur_chunk = 0, cur_off = 0;  // the next byte not yet handed to ngtcp2
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> tx_reset;
  bool tx_shut = false;  // the peer stopped it, or ngtcp2 dropped it
  bool tx_blocked = false;
  bool queued = false;
  bool took_buffers = false;  // its writer hands buffers over: acknowledged, they go to BufferStore
  std::uint64_t tx_ahead = 0;  // its unsent bytes past the peer's credit (counted in ConnState::tx_ahead)
  WaitList tx_waiters;

  bool wants_send() const {
    return !tx_reset && !tx_shut && !tx_blocked && (tx_sent < tx_end || (fin_wanted && !fin_sent));
  }
};

enum class Phase { Handshake, Open, Closing, Draining, Gone };

// Moves a stream's staged data to its readers, or drops it when the reader
// is gone (endpoint mutex held), and returns how many bytes left the
// staging: the connection's credit for them goes back to the peer.
std::size_t deliver_staged(StreamState& s);
// A new stream's receive window (mutex held).
void open_rx_window(ConnState& c, StreamState& s);
// Releases the send buffers of a stream ngtcp2 no longer reads from.
void drop_tx(ConnState& c, StreamState& s);
// Counts again how far the stream's unsent bytes pass the peer's credit
// (after a write, or once the peer gave more credit).
void count_ahead(ConnState& c, StreamState& s);
// Hands what readers consumed back to ngtcp2 as their streams' credit,
// growing the window of a stream whose reader keeps up.
void apply_read_credit(ConnState& c, ngtcp2_tstamp ts);
// How many packets one write of `c` makes before it waits for its pacing
// time (timers.cpp; mutex held).
std::size_t burst_packets(ConnState& c);

// The size of a connection's packets after ngtcp2's own probing, which
// finds the path's size once and never lowers it (path_size.cpp; mutex
// held). A path that shrinks under the connection (a tunnel that comes up,
// a route to a smaller link) is seen by its losses or by the link refusing
// a packet; packets then fall back to 1,200 bytes and larger ones are
// probed again, each probe riding on a stream's data.
struct PathSize {
  // The largest ordinary packet; SIZE_MAX: as large as ngtcp2's probing found.
  std::size_t cap = SIZE_MAX;
  // The last RTT sample seen, and when the peer last acknowledged something
  // new (or nothing was in flight).
  ngtcp2_duration last_rtt = 0;
  ngtcp2_tstamp progress_at = 0;
  // When the last ordinary packet larger than the base size left: a stall
  // of small packets alone (lost at random on a bad link) says nothing
  // about the path's size.
  ngtcp2_tstamp large_sent_at = 0;
  // When the next probe may go (UINT64_MAX: none wanted), the sizes found
  // not to pass (this one and above), and the failures of the size tried.
  ngtcp2_tstamp probe_at = UINT64_MAX;
  std::size_t failed_from = SIZE_MAX;
  int failures = 0;
  // The probe in flight: the stream whose bytes up to `end` it carried, the
  // stream's loss count when it left, and by when its acknowledgement counts.
  // The stream sends nothing else until the probe is judged, so its loss
  // count changes only when the probe itself is lost.
  struct Probe {
    std::shared_ptr<StreamState> stream;
    std::uint64_t end = 0;
    std::size_t size = 0, losses = 0;
    ngtcp2_tstamp deadline = 0;
  };
  std::optional<Probe> probe;
  // The stream meant to carry the next probe: it sends nothing new until
  // all it sent is acknowledged, so the probe's bytes are its first
  // unacknowledged ones. Held since `held_since`.
  std::shared_ptr<StreamState> held;
  ngtcp2_tstamp held_since = 0;
  std::uint64_t falls = 0;
};

// The largest ordinary packet of `c` now.
std::size_t packet_limit(ConnState& c);
// An ordinary packet of `size` bytes left now.
void packet_sent(ConnState& c, std::size_t size, ngtcp2_tstamp ts);
// Before a write: whether the connection's packets lost their way (then
// they fall back to the base size), and what became of the probe in flight.
void watch_path_size(ConnState& c, ngtcp2_tstamp ts);
// The link refused a packet of `size` to the peer as too large.
void path_refused(ConnState& c, std::size_t size, ngtcp2_tstamp ts);
// When watch_path_size next has something to decide (UINT64_MAX: nothing).
ngtcp2_tstamp path_size_expiry(ConnState& c);
// The size of a probe to send now, or 0.
std::size_t probe_due(ConnState& c, ngtcp2_tstamp ts);

struct ConnState : std::enable_shared_from_this<ConnState> {
  EndpointState* ep = nullptr;
  std::shared_ptr<EndpointState> ep_keep;
  ngtcp2_conn* ng = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  bool is_server = false;
  std::shared_ptr<const TlsConfig> tls_config;
  TransportConfig transport;

  Phase phase = Phase::Handshake;
  std::optional<CloseInfo> close_info;
  bool reset_received = false;
  bool alpn_missing = false;
  bool handshake_confirmed = false;
  bool handshake_completed = false;  // stays true once the connection was Open
  std::vector<Der> peer_certs;
  std::string alpn;
  SocketAddr remote;
  std::vector<CidKey> cids;  // keys of ours in the endpoint's routing table

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::uint64_t tx_buffered = 0;
  std::uint64_t tx_ahead = 0;  // the streams' tx_ahead together, at most kSendAhead
  // Acknowledged send chunks kept for the next writes until a stream closes
  // with nothing left to send (at most four, 4 MiB): copying into warm memory
  // is much cheaper than into fresh pages.
  std::vector<std::vector<std::uint8_t>> spare_chunks;
  WaitList state_waiters, accept_waiters, open_waiters, budget_waiters;

  bool dirty = false;
  std::vector<std::uint8_t> close_pkt;
  bool close_pkt_due = false;
  std::uint64_t packets_while_closing = 0;
  ngtcp2_tstamp close_deadline = 0;
  std::deque<PendingPacket> pending;  // written ahead of a close; the next write sends them first
  // Bytes read on all streams: not yet handed back to ngtcp2, and ever.
  std::atomic<std::uint64_t> rx_credit{0}, rx_read_total{0};
  // What the streams' receive windows may still grow by, together.
  std::uint64_t rx_growth_left = 0;

  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  PathSize path;

  ~ConnState();
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  asio::any_io_executor io;  // where the sender runs
  asio::any_io_executor strand;
  std::shared_ptr<DatagramSocket> sock;
  SocketAddr local;
  mutable std::mutex mu;
  Endpoint::Options options;

  std::unordered_map<CidKey, ConnState*, CidKeyHash> routes;
  std::unordered_map<CidKey, std::shared_ptr<Incoming::Attempt>, CidKeyHash> pending_by_dcid;
  std::deque<std::shared_ptr<Incoming::Attempt>> incoming;
  WaitList accept_waiters;
  std::map<ConnState*, std::shared_ptr<ConnState>> conns;  // those with ngtcp2 state
  std::vector<std::shared_ptr<ConnState>> dirty;
  std::vector<std::shared_ptr<StreamState>> staged;  // streams with data in rx_staged
  std::deque<PendingPacket> ep_tx;  // version negotiation and refusals
  bool flush_posted = false;
  bool closed = false;     // no more attempts taken
  bool user_gone = false;  // the Endpoint handle was dropped
  std::shared_ptr<EndpointState> self;  // keeps the driver alive while it runs
  // Whether `self` is still held: the strand reads it without the mutex.
  std::atomic<bool> driving{false};
  std::uint8_t secret[32]{};
  // The stateless resets sent in the current second (routing.cpp).
  std::chrono::steady_clock::time_point reset_window_start{};
  unsigned resets_in_window = 0;
  // Per address, at most one entry for each reset of the window.
  std::vector<std::pair<asio::ip::address, unsigned>> resets_by_address;
  EndpointStats stats;
  std::atomic<std::uint64_t> datagrams_sent{0};

  // Driver state (strand only): the datagrams of one receive round, and the
  // packets of one connection's write, back to back in out_buf.
  struct OutPacket {
    std::size_t offset = 0, len = 0;
    SocketAddr to;
  };
  std::vector<DatagramSocket::Datagram> rx_batch;
  std::vector<std::uint8_t> out_buf;
  std::vector<OutPacket> out;
  Waker readable_waker;

  // The sender hands written batches to the socket in order, off the
  // strand, so the next write is made while one is sent. At most one sender
  // runs; while the socket is full it waits for room, the batches behind it
  // wait, and once kMaxSendBatches wait, so do the writes.
  struct SendBatch {
    std::vector<std::uint8_t> buf;
    std::vector<OutPacket> pkts;
    std::size_t next = 0;  // the first packet not yet taken by the socket
  };
  std::mutex send_mu;
  std::deque<std::unique_ptr<SendBatch>> send_q;      // guarded by send_mu
  std::vector<std::unique_ptr<SendBatch>> send_free;  // guarded by send_mu
  bool sender_running = false;  // guarded by send_mu; also while it waits for room
  bool sender_busy = false;     // guarded by send_mu: a run_sender call is at work
  bool sender_again = false;    // guarded by send_mu: woken while it was
  bool sender_waiting = false;  // guarded by send_mu: the socket is full
  bool writes_waiting = false;  // guarded by send_mu: a write was put off for the queue
  std::uint64_t batches_queued = 0, batches_sent = 0;  // guarded by send_mu
  WaitList sent_waiters;                                // guarded by send_mu
  std::vector<std::span<const std::uint8_t>> send_spans;  // the sender's own
  Waker sender_waker;

  // Driver (strand): the receive round (receive.cpp), the send loop
  // (send_loop.cpp) and the timers (timers.cpp).
  void on_readable();
  void flush();
  void on_timer(const std::shared_ptr<ConnState>& c);
  void rearm(ConnState& c);
  // Queues what write_conn put in `out` for the sender (mutex not held).
  void send_out();
  void add_out(std::span<const std::uint8_t> data, const SocketAddr& to);
  // True when it stopped at the burst's packet limit.
  bool write_conn(ConnState& c);
  // Sends a probe of `size` on a stream's data when one can carry it (see
  // PathSize); the stream held back until it can, or that carries the
  // probe, is returned, out of the send queue for this write.
  std::shared_ptr<StreamState> write_probe(ConnState& c, std::size_t size, ngtcp2_tstamp ts);
  // Mutex held: write_conn and rearm, or, while kMaxSendBatches wait for
  // the socket, leave the connection for the flush the sender posts once
  // one has left. True when it wrote.
  bool write_or_defer(ConnState& c);
  bool send_queue_full();
  Waker make_waker(void (EndpointState::*fn)());
  // The sender (sender.cpp; any thread; a call while another runs only
  // tells that one to look at the socket again).
  void run_sender();
  // Hands the batch's packets to the socket; false when it took not all.
  bool send_batch(SendBatch& b);

  // Any thread, mutex held: routing (routing.cpp), receiving into a
  // connection, and ends (closing.cpp).
  void handle_datagram(std::span<const std::uint8_t> data, const SocketAddr& from);
  void conn_recv(ConnState& c, std::span<const std::uint8_t> data, const SocketAddr& from);
  // Hands the data of a receive round to the readers; after conn_recv.
  void deliver_staged();
  void handle_error(ConnState& c, int rv);
  // The socket's link refused a datagram to `to` as too large (strand).
  void on_too_large(const SocketAddr& to, std::size_t size);
  void local_close(ConnState& c, CloseInfo info, std::uint64_t code, bool app, std::string_view reason);
  void destroy(ConnState& c);
  void fail_waiters(ConnState& c);
  // Puts the connection on the list the next flush writes.
  void mark_dirty(ConnState& c);
  void kick(ConnState& c);
  void post_flush();
  void maybe_stop();
  // Ends every draining connection at once (the Endpoint handle is gone).
  void drop_draining();
  void refuse_attempt(Incoming::Attempt& a);
  // Whether a short-header packet to an unknown id is a stateless reset of
  // one of ours from its peer; that connection ends if so (routing.cpp).
  bool take_stateless_reset(std::span<const std::uint8_t> data, const SocketAddr& from);
  // Tells the sender of a short-header packet to an unknown id that its
  // connection is gone (routing.cpp).
  void send_stateless_reset(std::size_t trigger_size, const std::uint8_t* dcid, std::size_t dcidlen,
                            const SocketAddr& to);
  SocketAddr normalize(const SocketAddr& addr) const;
  Result<std::shared_ptr<ConnState>> new_conn(bool server, const std::shared_ptr<const TlsConfig>& tls,
                                              const TransportConfig& transport, const SocketAddr& remote,
                                              const ngtcp2_cid& dcid, const ngtcp2_cid* odcid,
                                              std::uint32_t version, std::string_view server_name);
  void register_cid(ConnState& c, const CidKey& key);
  // The runtime is going away: drop every connection and the driver's own
  // reference, so nothing keeps the state alive in a cycle.
  void shutdown();
};

// Random bytes for connection ids, tokens and secrets (routing.cpp).
void random_bytes(std::uint8_t* out, std::size_t n);
ngtcp2_cid random_cid(std::size_t len);
// The callbacks a connection's ngtcp2 state is made with, and how ngtcp2's
// crypto helpers find that state (ngtcp2_callbacks.cpp).
ngtcp2_callbacks make_callbacks(bool server);
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

// Makes the GnuTLS session of one connection (tls.cpp).
Result<gnutls_session_t> make_tls_session(const TlsConfig& config, ngtcp2_crypto_conn_ref* ref,
                                          std::string_view server_name);
// The peer's certificates and the chosen ALPN once the handshake is done.
std::vector<Der> tls_peer_certificates(gnutls_session_t session);
std::string tls_selected_alpn(gnutls_session_t session);

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportConfig& t);

}  // namespace linkrill::quic::detail

namespace linkrill::quic {

struct Incoming::Attempt {
  std::weak_ptr<detail::EndpointState> ep;
  ngtcp2_cid dcid{};  // the client's chosen destination id
  ngtcp2_cid scid{};  // the client's source id
  std::uint32_t version = 0;
  SocketAddr remote;
  std::vector<std::vector<std::uint8_t>> datagrams;
  bool answered = false;
};

}  // namespace linkrill::quic
