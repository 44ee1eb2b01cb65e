/*
 * Routes punch messages between peers and running sessions, and checks the envelopes that carry
 * them. An offer goes to the request queue; the task that takes it calls register_punch_session,
 * which puts an inbox in the table under the message key, and later messages for that key land
 * there. The table and the session hold handles to one queue, and the entry's serial ties the two
 * together, so release removes just the entry it registered. Envelopes pass the header check on
 * sealing and on decoding, while check_typed_candidates is a separate step that rewrites the
 * message's address lists.
 */
#include "net/punch_session/punch_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "net/common/log.hpp"
#include "net/proto/codec.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::punch_session {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Comparing a with kU64Max - b cannot wrap, whereas testing a + b could. With a = kU64Max - 10 and
// b = 60000 the result is kU64Max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The address lists of an `Offer` or `Ready`; none for `Go`.
CandidateInfo* candidate_info(PunchMsg& msg) {
  if (auto* offer = msg.get<PunchMsg::Candidates>()) return &offer->info;
  if (auto* ready = msg.get<PunchMsg::Ready>()) return &ready->info;
  return nullptr;
}
// The const_cast only shares the lookup above; the pointer comes back const, so nothing is written
// through it.
const CandidateInfo* candidate_info(const PunchMsg& msg) { return candidate_info(const_cast<PunchMsg&>(msg)); }

}  // namespace

// ---------------------------------------------------------------------------
// Session table

bool PunchSessionTable::contains(const PunchSessionKey& key) const {
  return state_.with([&](const auto& s) { return s.first.contains(key); });
}

std::optional<Inbox> PunchSessionTable::inbox(const PunchSessionKey& key) const {
  return state_.with([&](const auto& s) -> std::optional<Inbox> {
    auto it = s.first.find(key);
    if (it == s.first.end()) return std::nullopt;
    // The handle is copied out under the lock and used after it, so the session may end before the
    // caller sends.
    return it->second.inbox;
  });
}

std::size_t PunchSessionTable::size() const {
  return state_.with([](const auto& s) { return s.first.size(); });
}

void PunchSessionTable::remove_link(std::uint64_t link_id) {
  // Inboxes are moved out under the lock and closed once it is released, so close() never runs
  // while the table is locked. clear() and remove_if_serial() do the same.
  std::vector<Inbox> gone;
  state_.with([&](auto& s) {
    std::erase_if(s.first, [&](auto& kv) {
      if (kv.first.link_id != link_id) return false;
      gone.push_back(std::move(kv.second.inbox));
      return true;
    });
  });
  for (auto& inbox : gone) inbox.close();
}

void PunchSessionTable::clear() {
  std::vector<Inbox> gone;
  state_.with([&](auto& s) {
    for (auto& kv : s.first) gone.push_back(std::move(kv.second.inbox));
    // Only the map is emptied. The serial counter in s.second keeps counting, so sessions from
    // before the clear cannot match entries made after it.
    s.first.clear();
  });
  for (auto& inbox : gone) inbox.close();
}

void PunchSessionTable::remove_if_serial(const PunchSessionKey& key, std::uint64_t serial) {
  std::optional<Inbox> gone;
  state_.with([&](auto& s) {
    auto it = s.first.find(key);
    if (it == s.first.end() || it->second.serial != serial) return;
    gone = std::move(it->second.inbox);
    s.first.erase(it);
  });
  if (gone) gone->close();
}

Result<PunchSession> register_punch_session(const std::shared_ptr<PunchSessionTable>& table, PunchSessionKey key) {
  Inbox inbox(table->inbox_capacity_);
  auto serial = table->state_.with([&](auto& s) -> Result<std::uint64_t> {
    // The limits and the insertion share one locked call, so two callers cannot both take the last
    // place. A duplicate key is reported here even when the peer's share is also full.
    if (s.first.size() >= table->capacity_ || s.first.contains(key))
      return fail(ErrorKind::Other, std::string(kTextSessionLimit));
    // Only the peer field is compared, so a peer's sessions on different links and rounds count
    // towards the same share.
    const auto peers = std::count_if(s.first.begin(), s.first.end(),
                                     [&](const auto& kv) { return kv.first.peer == key.peer; });
    if (static_cast<std::size_t>(peers) >= table->per_peer_)
      return fail(ErrorKind::WouldBlock, std::string(kTextPeerSessionLimit));
    std::uint64_t n = ++s.second;
    // The entry gets a copy of the handle and the session keeps the other; closing either one ends
    // the queue for both.
    s.first.emplace(key, PunchSessionTable::Entry{inbox, n});
    return n;
  });
  if (!serial) return std::unexpected(std::move(serial).error());
  return PunchSession(std::move(key), table, std::move(inbox), *serial);
}

PunchSession::PunchSession(PunchSession&& o) noexcept
    : key_(std::move(o.key_)), table_(std::move(o.table_)), inbox_(o.inbox_), serial_(o.serial_) {
  // A null table_ marks a session that owns nothing, and release() returns at once for it.
  o.table_.reset();
}

PunchSession& PunchSession::operator=(PunchSession&& o) noexcept {
  if (this != &o) {
    // The session held so far must leave the table before its key is overwritten, or its entry
    // could no longer be found. The self-assignment test keeps this from ending the session being
    // assigned.
    release();
    key_ = std::move(o.key_);
    table_ = std::move(o.table_);
    inbox_ = o.inbox_;
    serial_ = o.serial_;
    o.table_.reset();
  }
  return *this;
}

void PunchSession::release() {
  if (!table_) return;
  // Taking the pointer out first makes a second release(), such as the destructor's, do nothing,
  // and the local copy keeps the table alive during the call.
  auto table = std::move(table_);
  table_.reset();
  table->remove_if_serial(key_, serial_);
  // The entry may already be gone (network change, link gone): the inbox
  // still ends for whoever waits on it.
  inbox_.close();
}

// ---------------------------------------------------------------------------
// Routing

bool deliver_punch_message(PunchSessionTable& table, PunchRequestQueue& requests, const PunchSessionKey& key,
                           PunchMsg message) {
  if (auto* offer = message.get<PunchMsg::Candidates>()) {
    // An oversized offer is refused for good; reporting it as taken stops
    // the signalling layer from offering it again.
    if (!check_candidate_count(offer->info)) return true;
    // A repeated offer of a running session.
    if (table.contains(key)) return true;
    // Queuing does not register the key, so contains() stays false until register_punch_session
    // runs. Offer::Ok here is the queue's result, not the message kind.
    return requests.try_send(PunchRequest{key, std::move(offer->info)}) == Offer::Ok;
  }
  auto inbox = table.inbox(key);
  if (!inbox) return true;  // a late message of a finished session
  return inbox->try_send(std::move(message)) == Offer::Ok;
}

// ---------------------------------------------------------------------------
// Envelopes

Result<void> check_candidate_count(const CandidateInfo& info) {
  if (info.candidates.size() + info.predicted.size() > kMaxCandidates)
    return fail(ErrorKind::InvalidData, std::string(kTextTooManyCandidates));
  return {};
}

Result<void> check_envelope_header(const PunchEnvelope& env, std::uint64_t now_ms) {
  // The order decides which error is reported when several fields are wrong: a foreign version is
  // named before its other fields are judged.
  if (env.magic != puncher::kPunchMagic || env.version != puncher::kPunchVersion)
    return fail(ErrorKind::InvalidData, std::string(kTextBadVersion));
  bool zero_id = std::all_of(env.session_id.begin(), env.session_id.end(), [](auto b) { return b == 0; });
  if (zero_id || (env.round != 1 && env.round != 2)) return fail(ErrorKind::InvalidData, std::string(kTextBadSession));
  if (env.expires_at_ms <= now_ms || env.expires_at_ms > saturating_add(now_ms, kMaxExpiryAheadMs))
    return fail(ErrorKind::InvalidData, std::string(kTextBadExpiry));
  if (const auto* info = candidate_info(env.message)) LR_TRY(check_candidate_count(*info));
  return {};
}

Result<std::vector<std::uint8_t>> seal_punch_envelope(const PunchEnvelope& env, std::uint64_t now_ms) {
  LR_TRY(check_envelope_header(env, now_ms));
  return proto::encode_to_vec(env);
}

Result<PunchEnvelope> decode_punch_envelope(std::span<const std::uint8_t> bytes, std::uint64_t now_ms) {
  // The size is tested before decoding, so an oversized input costs no parsing.
  if (bytes.size() > kMaxEnvelopeBytes) return fail(ErrorKind::InvalidData, std::string(kTextEnvelopeTooLarge));
  LR_TRY_ASSIGN(auto env, proto::decode_record<PunchEnvelope>(bytes));
  LR_TRY(check_envelope_header(env, now_ms));
  return env;
}

Result<void> check_typed_candidates(PunchEnvelope& env, std::uint64_t now_ms) {
  if (env.typed_candidates.size() > puncher::kTypedTotal)
    return fail(ErrorKind::InvalidData, std::string(kTextTooManyTyped));
  CandidateInfo* info = candidate_info(env.message);
  if (!info) {
    if (!env.typed_candidates.empty()) return fail(ErrorKind::InvalidData, std::string(kTextGoWithCandidates));
    return {};
  }
  std::vector<WireSocketAddr> candidates;
  std::vector<WireSocketAddr> predicted;
  std::array<std::size_t, 4> used{};
  for (const auto& typed : env.typed_candidates) {
    // This precedes the expiry skip, so an expired candidate from another epoch still fails the
    // whole envelope.
    if (typed.network_epoch != env.network_epoch || typed.expires_at_ms > env.expires_at_ms)
      return fail(ErrorKind::InvalidData, std::string(kTextEpochExpiryMismatch));
    // Expired candidates are skipped before they use up quota; unusable and duplicate ones below
    // have already been counted.
    if (typed.expires_at_ms <= now_ms) continue;
    auto kind = static_cast<std::size_t>(typed.kind);
    if (++used[kind] > puncher::kTypedQuota[kind]) return fail(ErrorKind::InvalidData, std::string(kTextKindQuota));
    auto usable = usable_candidate_addr(puncher::from_wire_addr(typed.address));
    if (!usable) continue;
    auto addr = puncher::to_wire_addr(*usable);
    auto& list = typed.kind == puncher::CandidateKind::Predicted ? predicted : candidates;
    // Comparison happens after canonicalisation, so an IPv4-mapped address and its IPv4 form count
    // as one. The first occurrence keeps its place.
    if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(std::move(addr));
  }
  // Lists the sender wrote into the message are discarded, and this happens only after every typed
  // candidate has passed.
  info->candidates = std::move(candidates);
  info->predicted = std::move(predicted);
  return {};
}

std::optional<asio::ip::udp::endpoint> usable_candidate_addr(const asio::ip::udp::endpoint& addr) {
  auto ep = stun::canonical_socket_addr(addr);
  if (ep.port() == 0) return std::nullopt;
  const auto ip = ep.address();
  if (ip.is_v4()) {
    auto v4 = ip.to_v4();
    if (v4.is_unspecified() || v4.is_multicast()) return std::nullopt;
    return ep;
  }
  auto v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_multicast()) return std::nullopt;
  // A link-local address exists on every interface, so without a scope id it does not say where to
  // send.
  if (v6.is_link_local() && v6.scope_id() == 0) return std::nullopt;
  return ep;
}

}  // namespace linkrill::punch_session
