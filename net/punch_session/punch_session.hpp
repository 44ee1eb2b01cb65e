// Punch sessions and their envelopes. Every punch message that arrives over
// a signalling link is routed by its session key: the first `Offer` of a key
// becomes a punch request for the signalling listener, later messages go to
// the inbox of the session registered for the key. This module also owns the
// rules of the punch envelope (build, seal, decode, header and typed
// candidate checks) and the identity number of a signalling link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "net/common/channels.hpp"
#include "net/common/error.hpp"
#include "net/common/sync.hpp"
#include "net/puncher/punch_records.hpp"
#include "net/signaling/carrier.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::punch_session {

using puncher::CandidateInfo;
using puncher::PunchEnvelope;
using puncher::PunchMsg;
using puncher::TypedCandidate;
using puncher::WireSocketAddr;
using SessionId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxSessions = 64;
// One peer's share of the table.
inline constexpr std::size_t kMaxSessionsPerPeer = 4;
inline constexpr std::size_t kInboxCapacity = 8;
inline constexpr std::size_t kRequestQueueCapacity = 32;
// Addresses of one `CandidateInfo` (candidates and predicted together).
inline constexpr std::size_t kMaxCandidates = 64;
inline constexpr std::size_t kMaxEnvelopeBytes = 65'536;
// How far ahead of now an envelope may expire.
inline constexpr std::uint64_t kMaxExpiryAheadMs = 60'000;

inline constexpr std::string_view kTextSessionLimit = "打洞会话并发超限或legacy对端已有会话";
inline constexpr std::string_view kTextPeerSessionLimit = "对端打洞会话超限";
inline constexpr std::string_view kTextEnvelopeTooLarge = "打洞信封超限";
inline constexpr std::string_view kTextBadVersion = "不支持的打洞协议版本";
inline constexpr std::string_view kTextBadSession = "无效打洞会话";
inline constexpr std::string_view kTextBadExpiry = "打洞消息过期或时效异常";
inline constexpr std::string_view kTextTooManyCandidates = "候选数量超限";
inline constexpr std::string_view kTextTooManyTyped = "typed候选超限";
inline constexpr std::string_view kTextGoWithCandidates = "Go不得带候选";
inline constexpr std::string_view kTextEpochExpiryMismatch = "候选epoch/expiry不匹配";
inline constexpr std::string_view kTextKindQuota = "候选类型配额超限";
inline constexpr std::string_view kTextQuicIdOverflow = signaling::kTextQuicIdOverflow;
inline constexpr std::string_view kTextHttpsIdOverflow = signaling::kTextHttpsIdOverflow;

// Equal only when all five fields are equal. A session opened by a legacy
// (unenveloped) message has a zero session id, epoch 0 and round 0, so a
// peer has at most one legacy session per link.
struct PunchSessionKey {
  std::string peer;  // the sender's NodeID
  std::uint64_t link_id = 0;
  SessionId session_id{};
  std::uint64_t network_epoch = 0;
  std::uint32_t round = 0;

  static PunchSessionKey legacy(std::string peer, std::uint64_t link_id) { return {std::move(peer), link_id}; }
  auto operator<=>(const PunchSessionKey&) const = default;
};

using Inbox = BoundedQueue<PunchMsg>;
class PunchSession;

// Open punch sessions: key -> the session's inbox, under one lock, bounded.
// Removing an entry closes its inbox, so a task waiting on it sees the end.
class PunchSessionTable {
 public:
  explicit PunchSessionTable(std::size_t capacity = kMaxSessions, std::size_t inbox_capacity = kInboxCapacity,
                             std::size_t per_peer = kMaxSessionsPerPeer)
      : capacity_(capacity), inbox_capacity_(inbox_capacity), per_peer_(per_peer) {}
  PunchSessionTable(const PunchSessionTable&) = delete;
  PunchSessionTable& operator=(const PunchSessionTable&) = delete;

  bool contains(const PunchSessionKey& key) const;
  // A handle of the key's inbox while the session is open.
  std::optional<Inbox> inbox(const PunchSessionKey& key) const;
  std::size_t size() const;
  // Every session whose key carries `link_id` (the link went away).
  void remove_link(std::uint64_t link_id);
  // Every session (the network changed).
  void clear();

 private:
  friend class PunchSession;
  friend Result<PunchSession> register_punch_session(const std::shared_ptr<PunchSessionTable>& table,
                                                     PunchSessionKey key);
  struct Entry {
    Inbox inbox;
    std::uint64_t serial;
  };
  // Removes the entry only if it is still the one `serial` registered: a
  // session whose entry was cleared must not remove a newer session's.
  void remove_if_serial(const PunchSessionKey& key, std::uint64_t serial);

  std::size_t capacity_;
  std::size_t inbox_capacity_;
  std::size_t per_peer_;
  Locked<std::pair<std::map<PunchSessionKey, Entry>, std::uint64_t>> state_;  // entries, next serial
};

// What the task working on one request holds; releasing it removes its key
// from the table and closes the inbox.
class PunchSession {
 public:
  PunchSession(PunchSession&& o) noexcept;
  PunchSession& operator=(PunchSession&& o) noexcept;
  ~PunchSession() { release(); }

  const PunchSessionKey& key() const { return key_; }
  Inbox& inbox() { return inbox_; }
  // The next message; nullopt once the session's entry is gone and the
  // inbox is drained.
  Task<Result<std::optional<PunchMsg>>> recv() { return inbox_.recv(); }
  void release();

 private:
  friend Result<PunchSession> register_punch_session(const std::shared_ptr<PunchSessionTable>& table,
                                                     PunchSessionKey key);
  PunchSession(PunchSessionKey key, std::shared_ptr<PunchSessionTable> table, Inbox inbox, std::uint64_t serial)
      : key_(std::move(key)), table_(std::move(table)), inbox_(std::move(inbox)), serial_(serial) {}

  PunchSessionKey key_;
  std::shared_ptr<PunchSessionTable> table_;
  Inbox inbox_;
  std::uint64_t serial_ = 0;
};

// Inserts the key while the table holds fewer than its capacity and the key
// is absent; otherwise fails with kTextSessionLimit and changes nothing. A
// peer that already holds its share fails with kTextPeerSessionLimit, so a
// burst of one peer's requests leaves the table to the others.
Result<PunchSession> register_punch_session(const std::shared_ptr<PunchSessionTable>& table, PunchSessionKey key);

// The item of the signalling listener's request queue.
struct PunchRequest {
  PunchSessionKey key;
  CandidateInfo info;  // from the peer's `Offer`
};
using PunchRequestQueue = BoundedQueue<PunchRequest>;
inline PunchRequestQueue new_punch_request_queue() { return PunchRequestQueue(kRequestQueueCapacity); }

// Routes one incoming message without waiting: a new `Offer` to the request
// queue, `Ready`/`Go` to the key's inbox. False only when the target queue
// was full or closed (back-pressure: not acknowledged); a message dropped by
// the rules (oversized or repeated `Offer`, no session for the key) is true.
bool deliver_punch_message(PunchSessionTable& table, PunchRequestQueue& requests, const PunchSessionKey& key,
                           PunchMsg message);

// Link numbers: QUIC links are even, HTTPS links odd, so the two kinds never
// share one (see net/signaling/carrier.hpp). An overflow stops the process.
using signaling::https_link_id;
using signaling::quic_link_id;
using signaling::signal_link_id;

// Fails with kTextTooManyCandidates above kMaxCandidates addresses.
Result<void> check_candidate_count(const CandidateInfo& info);

// The checks in this order: magic and version, session id and round (1 or
// 2), expiry in (now, now + 60 s], then the candidate count of `Offer` and
// `Ready`.
Result<void> check_envelope_header(const PunchEnvelope& env, std::uint64_t now_ms);

// The header checked against now, then the binary encoding.
Result<std::vector<std::uint8_t>> seal_punch_envelope(const PunchEnvelope& env, std::uint64_t now_ms);

// At most kMaxEnvelopeBytes; bytes after the record are ignored; the header
// must pass against now_ms.
Result<PunchEnvelope> decode_punch_envelope(std::span<const std::uint8_t> bytes, std::uint64_t now_ms);

// Checks the typed candidates (total, per-kind quota, epoch and expiry) and
// replaces the message's address lists with the live, usable, de-duplicated
// typed candidates. On failure the envelope must not be used.
Result<void> check_typed_candidates(PunchEnvelope& env, std::uint64_t now_ms);

// One address as a dial target: an IPv4-mapped IPv6 address becomes its
// IPv4 address; port 0, unspecified and multicast addresses and link-local
// IPv6 addresses without a scope id are not usable (nullopt).
std::optional<asio::ip::udp::endpoint> usable_candidate_addr(const asio::ip::udp::endpoint& addr);

}  // namespace linkrill::punch_session
