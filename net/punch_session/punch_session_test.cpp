/*
 * Exercises the session table, message routing, link numbers, envelope checks and typed candidates
 * against a fixed clock, without any network traffic. Small builders make keys, addresses, offers
 * and envelopes that are valid by default, and each case then spoils one thing or, to pin the
 * order of the checks, several at once. Failures are compared by their message text, so a refusal
 * for the wrong reason fails the test too. Sessions release themselves when destroyed, so tests
 * that need a full table keep them in a vector or a named variable.
 */
#include "net/punch_session/punch_session.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "net/proto/codec.hpp"

namespace linkrill::punch_session {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using puncher::CandidateKind;

// A fixed time in milliseconds, passed in wherever a clock reading is needed, so the expiry limits
// can be hit exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;
const std::string kPeer(64, 'a');

SessionId sid(std::uint8_t b) {
  SessionId id{};
  // Only the last byte is set; sid(0) would be the all-zero id that the header check refuses.
  id[15] = b;
  return id;
}

PunchSessionKey v2_key(std::uint8_t id, std::uint32_t round = 1, std::uint64_t link = 2) {
  return {kPeer, link, sid(id), 1, round};
}

// Sixteen peers, so that 64 sessions fit their shares.
PunchSessionKey spread_key(std::uint8_t id) {
  auto key = v2_key(id);
  // Ids 1 to 64 give each of the sixteen last characters exactly four times, which is
  // kMaxSessionsPerPeer. Ids that differ by a multiple of 16 belong to the same peer.
  key.peer.back() = "0123456789abcdef"[id % 16];
  return key;
}

WireSocketAddr wire(std::string_view ip, std::uint16_t port) {
  return puncher::to_wire_addr(udp::endpoint(make_address(ip), port));
}

std::vector<WireSocketAddr> v4_addrs(std::size_t n, std::uint8_t net = 10) {
  std::vector<WireSocketAddr> out;
  // Addresses are distinct within one call: i = 249 gives .0.0.250 and i = 250 gives .0.1.1.
  // Different net values keep groups from overlapping.
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(wire(std::to_string(net) + ".0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 4000));
  return out;
}

PunchMsg offer(std::size_t candidates, std::size_t predicted) {
  CandidateInfo info;
  info.candidates = v4_addrs(candidates, 10);
  info.predicted = v4_addrs(predicted, 11);
  return PunchMsg::Candidates{info};
}

PunchEnvelope envelope(PunchMsg msg) { return puncher::new_punch_envelope(sid(7), 1, 5, kNow, std::move(msg)); }

// Epoch and expiry are copied from the envelope as it is now, so a later change to the envelope's
// own values would make the candidate mismatch.
TypedCandidate typed(WireSocketAddr a, CandidateKind kind, const PunchEnvelope& env) {
  return TypedCandidate{std::move(a), kind, env.network_epoch, env.expires_at_ms};
}

// Success maps to "ok", so one comparison covers both the passing and the failing cases.
std::string error_text(const auto& r) { return r ? std::string("ok") : r.error().message(); }

// ---------------------------------------------------------------------------
// Session table

TEST(PunchSessionTable, LimitsDuplicatesAndLegacyKeys) {
  auto table = std::make_shared<PunchSessionTable>();
  std::vector<PunchSession> open;
  // The sessions must be kept: a discarded result would release its key at the end of the
  // statement and the table would never fill.
  for (std::uint8_t i = 1; i <= kMaxSessions; ++i) open.push_back(*register_punch_session(table, spread_key(i)));
  // Peer 100 % 16 = 4 already holds four sessions, so both limits apply. The table limit is tested
  // first, which is why its text is expected.
  auto refused = register_punch_session(table, spread_key(100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTextSessionLimit);
  EXPECT_EQ(table->size(), kMaxSessions);
  EXPECT_FALSE(table->contains(spread_key(100)));

  // Erasing the front shifts the others down by move assignment. The first element releases key 1
  // and takes over key 2, each later one takes its neighbour's, and the moved-from last element is
  // destroyed without releasing anything.
  open.erase(open.begin());  // releasing one makes room
  EXPECT_EQ(table->size(), kMaxSessions - 1);
  EXPECT_FALSE(table->contains(spread_key(1)));
  // Key 97 has the same peer as key 1. That peer still holds 17, 33 and 49, so the freed place
  // satisfies both the table limit and the peer's share.
  EXPECT_TRUE(register_punch_session(table, spread_key(1 + 16 * 6)));

  auto small = std::make_shared<PunchSessionTable>();
  auto first = register_punch_session(small, PunchSessionKey::legacy(kPeer, 4));
  ASSERT_TRUE(first);
  EXPECT_EQ(error_text(register_punch_session(small, PunchSessionKey::legacy(kPeer, 4))), kTextSessionLimit);
  auto other_link = register_punch_session(small, PunchSessionKey::legacy(kPeer, 5));
  EXPECT_TRUE(other_link);
  // Rounds 1 and 2 of one session id are two sessions; a repeated key is not.
  auto r1 = register_punch_session(small, v2_key(9, 1));
  // With the two legacy sessions and round 1, this is the peer's fourth session and fills its
  // share.
  auto r2 = register_punch_session(small, v2_key(9, 2));
  EXPECT_TRUE(r1 && r2);
  // The share is full as well, but the duplicate key is detected first, so the text is the session
  // limit and not the peer limit.
  EXPECT_EQ(error_text(register_punch_session(small, v2_key(9, 2))), kTextSessionLimit);
  // Releasing brings the peer down to three sessions, which gives room for the same legacy key
  // again.
  first->release();
  EXPECT_TRUE(register_punch_session(small, PunchSessionKey::legacy(kPeer, 4)));
}

TEST(PunchSessionTable, OnePeerHoldsAtMostItsShare) {
  auto table = std::make_shared<PunchSessionTable>();
  std::vector<PunchSession> open;
  for (std::uint8_t i = 1; i <= kMaxSessionsPerPeer; ++i) open.push_back(*register_punch_session(table, v2_key(i)));
  // A burst of the same peer is refused with a text of its own; other peers still get places.
  for (std::uint8_t i = 50; i < 60; ++i)
    EXPECT_EQ(error_text(register_punch_session(table, v2_key(i))), kTextPeerSessionLimit);
  // The session id stays 50, which was just refused for the first peer; only the peer field
  // differs.
  auto other = v2_key(50);
  other.peer = std::string(64, 'b');
  EXPECT_TRUE(register_punch_session(table, other));
  // Destroying the last session frees one place in the first peer's share, and key 50 now gets it.
  open.pop_back();
  EXPECT_TRUE(register_punch_session(table, v2_key(50)));
}

TEST(PunchSessionTable, ReleaseRemovesTheKeyAndClosesTheInbox) {
  auto table = std::make_shared<PunchSessionTable>();
  std::optional<Inbox> held;
  {
    auto session = register_punch_session(table, v2_key(1));
    ASSERT_TRUE(session);
    // This handle outlives the session, so the closed state can still be observed after the block
    // ends.
    held = table->inbox(v2_key(1));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->is_closed());
    PunchSession moved = std::move(*session);  // a moved-from session releases nothing
    // Overwriting the result destroys the moved-from session while the new owner is alive. The key
    // must survive that and go only when `moved` leaves the block.
    session = fail(ErrorKind::Other, "gone");
    EXPECT_TRUE(table->contains(v2_key(1)));
  }
  EXPECT_FALSE(table->contains(v2_key(1)));
  EXPECT_TRUE(held->is_closed());
}

TEST(PunchSessionTable, ClearAndLinkRemovalCloseInboxesAndStaleReleasesKeepNewerSessions) {
  auto table = std::make_shared<PunchSessionTable>();
  auto on_a = *register_punch_session(table, v2_key(1, 1, 2));
  auto on_b = *register_punch_session(table, v2_key(2, 1, 3));
  // Only the session on link 2 goes. on_a still points at the table, and its later destructor
  // finds no entry to remove.
  table->remove_link(2);
  EXPECT_TRUE(on_a.inbox().is_closed());
  EXPECT_FALSE(on_b.inbox().is_closed());
  EXPECT_EQ(table->size(), 1u);

  table->clear();
  EXPECT_TRUE(on_b.inbox().is_closed());
  EXPECT_EQ(table->size(), 0u);

  // The key is registered afresh after the network change; the old
  // session's late release must leave the new entry alone.
  auto fresh = *register_punch_session(table, v2_key(2, 1, 3));
  // The key is equal, but fresh was registered later and has a higher serial, so the removal is
  // skipped. on_b closes only its own inbox, which is a different queue.
  on_b.release();
  EXPECT_TRUE(table->contains(v2_key(2, 1, 3)));
  EXPECT_FALSE(fresh.inbox().is_closed());
}

// ---------------------------------------------------------------------------
// Routing

TEST(DeliverPunchMessage, OffersBecomeRequestsOnceAndWithinBounds) {
  PunchSessionTable table;
  auto requests = new_punch_request_queue();
  // Too many addresses: dropped, yet taken.
  EXPECT_TRUE(deliver_punch_message(table, requests, v2_key(1), offer(40, 25)));
  EXPECT_EQ(requests.size(), 0u);
  // 40 + 24 is exactly kMaxCandidates, one address fewer than the refused offer above.
  EXPECT_TRUE(deliver_punch_message(table, requests, v2_key(1), offer(40, 24)));
  // Taking the request leaves all 32 places free for the loop below. Key 1 can be offered again
  // there because no session was registered for it.
  auto req = requests.try_recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->key, v2_key(1));
  EXPECT_EQ(req->info.candidates.size(), 40u);
  EXPECT_EQ(req->info.predicted.size(), 24u);

  // The request queue holds 32; the 33rd offer is back-pressure.
  for (std::uint8_t i = 1; i <= kRequestQueueCapacity; ++i)
    EXPECT_TRUE(deliver_punch_message(table, requests, v2_key(i), offer(1, 0)));
  EXPECT_FALSE(deliver_punch_message(table, requests, v2_key(200), offer(1, 0)));
  // A closed queue is reported like a full one: deliver_punch_message returns false for anything
  // but Offer::Ok.
  requests.close();
  EXPECT_FALSE(deliver_punch_message(table, requests, v2_key(201), offer(1, 0)));
}

TEST(DeliverPunchMessage, RunningSessionsGetTheirMessagesInOrderUpToTheInbox) {
  auto table = std::make_shared<PunchSessionTable>();
  auto requests = new_punch_request_queue();
  // No session: dropped and acknowledged.
  EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), PunchMsg::Go{}));

  auto session = *register_punch_session(table, v2_key(1));
  // A repeated offer of a running session is ignored.
  EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), offer(1, 0)));
  EXPECT_EQ(requests.size(), 0u);

  PunchMsg::Ready ready;
  ready.role = puncher::PunchRole::One;
  EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), ready));
  // Starting at 1 leaves room for the Ready already queued: one Ready and seven Go messages fill
  // the eight places, so the next send is refused.
  for (std::size_t i = 1; i < kInboxCapacity; ++i)
    EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), PunchMsg::Go{}));
  EXPECT_FALSE(deliver_punch_message(*table, requests, v2_key(1), PunchMsg::Go{}));
  // The oldest message comes out first, and its place is what lets the following Go in.
  auto first = session.inbox().try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is<PunchMsg::Ready>());
  EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), PunchMsg::Go{}));

  // After the release late messages are dropped, and a late offer starts anew.
  session.release();
  // The inbox was full and is now closed, so a send to it would give false. True shows that the
  // key was no longer found and the message was dropped.
  EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), PunchMsg::Go{}));
  EXPECT_TRUE(deliver_punch_message(*table, requests, v2_key(1), offer(1, 0)));
  EXPECT_EQ(requests.size(), 1u);
}

// ---------------------------------------------------------------------------
// Link numbers

TEST(SignalLinkId, QuicEvenHttpsOddAndOverflowStops) {
  EXPECT_EQ(quic_link_id(0), 0u);
  EXPECT_EQ(quic_link_id(21), 42u);
  EXPECT_EQ(https_link_id(21), 43u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest number that still fits: kMax / 2 doubled is kMax - 1, and the HTTPS form adds one
  // to reach kMax. One more overflows in both.
  EXPECT_EQ(quic_link_id(kMax / 2), kMax - 1);
  EXPECT_EQ(https_link_id(kMax / 2), kMax);
  // This style runs the death test in a freshly started copy of the test program instead of
  // continuing in a forked child, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(quic_link_id(kMax / 2 + 1), "QUIC id overflow");
  EXPECT_DEATH(https_link_id(kMax / 2 + 1), "HTTPS id overflow");
}

// ---------------------------------------------------------------------------
// Envelope header, seal and decode

TEST(PunchEnvelope, HeaderChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(PunchEnvelope&)> change;
    std::string_view want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"fresh", [](PunchEnvelope&) {}, ""},
      {"expires now", [](PunchEnvelope& e) { e.expires_at_ms = kNow; }, kTextBadExpiry},
      {"expires in 60 s", [](PunchEnvelope& e) { e.expires_at_ms = kNow + 60'000; }, ""},
      {"expires in 60.001 s", [](PunchEnvelope& e) { e.expires_at_ms = kNow + 60'001; }, kTextBadExpiry},
      {"round 2", [](PunchEnvelope& e) { e.round = 2; }, ""},
      {"round 0", [](PunchEnvelope& e) { e.round = 0; }, kTextBadSession},
      {"round 3", [](PunchEnvelope& e) { e.round = 3; }, kTextBadSession},
      {"zero session id", [](PunchEnvelope& e) { e.session_id = {}; }, kTextBadSession},
      {"zero session id, expired", [](PunchEnvelope& e) { e.session_id = {}; e.expires_at_ms = 0; },
       kTextBadSession},
      {"version 1", [](PunchEnvelope& e) { e.version = 1; }, kTextBadVersion},
      {"wrong magic, everything else wrong too",
       [](PunchEnvelope& e) {
         // Every later check would fail too, so the version text proves that magic is examined
         // first.
         e.magic[7] = '1';
         e.session_id = {};
         e.round = 0;
         e.expires_at_ms = 0;
         e.message = offer(65, 0);
       },
       kTextBadVersion},
      {"offer of 64", [](PunchEnvelope& e) { e.message = offer(40, 24); }, ""},
      {"offer of 65", [](PunchEnvelope& e) { e.message = offer(40, 25); }, kTextTooManyCandidates},
      {"ready of 65",
       [](PunchEnvelope& e) {
         PunchMsg::Ready r;
         // The temporary message lives until the end of the full expression, so its info is copied
         // before it goes. All 65 addresses are predicted ones, which shows that both lists count.
         r.info = offer(0, 65).get<PunchMsg::Candidates>()->info;
         e.message = r;
       },
       kTextTooManyCandidates},
  };
  for (const auto& c : cases) {
    // Each case starts from a new valid envelope, so changes do not carry over from one case to
    // the next.
    auto env = envelope(PunchMsg::Go{});
    c.change(env);
    auto r = check_envelope_header(env, kNow);
    EXPECT_EQ(error_text(r), c.want.empty() ? "ok" : std::string(c.want)) << c.name;
  }
  // The upper bound saturates instead of wrapping.
  auto late = envelope(PunchMsg::Go{});
  // Plain addition would wrap: kMax - 10 + 60000 becomes 59989, and this expiry would be refused
  // as too far ahead. The saturated bound is kMax, which the expiry just meets.
  late.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(check_envelope_header(late, std::numeric_limits<std::uint64_t>::max() - 10));
}

TEST(PunchEnvelope, SealAndDecodeRoundTripWithinTheSizeBound) {
  auto env = envelope(offer(3, 2));
  env.typed_candidates.push_back(typed(wire("10.0.0.1", 4000), CandidateKind::Host, env));
  auto sealed = seal_punch_envelope(env, kNow);
  ASSERT_TRUE(sealed);
  auto back = decode_punch_envelope(*sealed, kNow + 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
  // Checked against the reader's clock as well.
  EXPECT_EQ(error_text(decode_punch_envelope(*sealed, env.expires_at_ms)), kTextBadExpiry);
  // An expiry equal to now already counts as expired, for the sender as well as for the reader.
  EXPECT_EQ(error_text(seal_punch_envelope(env, env.expires_at_ms)), kTextBadExpiry);

  // Bytes after the record are ignored, but only up to the bound.
  auto padded = *sealed;
  // The padding brings the input to exactly 65536 bytes, which is still accepted; the single byte
  // added afterwards crosses the bound.
  padded.resize(kMaxEnvelopeBytes, 0xee);
  EXPECT_TRUE(decode_punch_envelope(padded, kNow));
  padded.push_back(0);
  EXPECT_EQ(error_text(decode_punch_envelope(padded, kNow)), kTextEnvelopeTooLarge);

  // A truncated record and an unknown message index do not decode.
  EXPECT_FALSE(decode_punch_envelope(std::span(*sealed).first(sealed->size() - 1), kNow));
  auto bad_index = *sealed;
  // The widths add up to offset 46, where the message index is stored. Three message kinds use 0
  // to 2, so 3 is the first unknown value.
  bad_index[8 + 2 + 16 + 4 + 8 + 8] = 3;
  EXPECT_FALSE(decode_punch_envelope(bad_index, kNow));
}

// ---------------------------------------------------------------------------
// Typed candidates

TEST(TypedCandidates, GoCarriesNone) {
  auto go = envelope(PunchMsg::Go{});
  EXPECT_TRUE(check_typed_candidates(go, kNow));
  // The candidate itself is valid, so the refusal comes only from the message being a Go, which
  // has no address lists to fill.
  go.typed_candidates.push_back(typed(wire("10.0.0.1", 1), CandidateKind::Host, go));
  EXPECT_EQ(error_text(check_typed_candidates(go, kNow)), kTextGoWithCandidates);
}

TEST(TypedCandidates, TotalQuotaAndExpiry) {
  struct Case {
    const char* name;
    std::function<void(PunchEnvelope&)> fill;
    std::string_view want;
  };
  auto add = [](PunchEnvelope& e, CandidateKind kind, std::size_t n, std::uint8_t net) {
    for (auto& a : v4_addrs(n, net)) e.typed_candidates.push_back(typed(a, kind, e));
  };
  const std::vector<Case> cases = {
      {"17 reflexive", [&](PunchEnvelope& e) { add(e, CandidateKind::Reflexive, 17, 20); }, kTextKindQuota},
      {"17 reflexive, one expired",
       [&](PunchEnvelope& e) {
         add(e, CandidateKind::Reflexive, 17, 20);
         // An expiry equal to now is skipped before counting, which leaves 16 candidates and just
         // meets the quota.
         e.typed_candidates[3].expires_at_ms = kNow;
       },
       ""},
      {"17 reflexive, one unusable (still counted)",
       [&](PunchEnvelope& e) {
         add(e, CandidateKind::Reflexive, 17, 20);
         // A multicast address is dropped only after it has been counted, so the quota still sees
         // 17.
         e.typed_candidates[3].address = wire("224.0.0.1", 5);
       },
       kTextKindQuota},
      {"quotas full", [&](PunchEnvelope& e) {
         // 32 + 16 + 16 = 64 reaches these three quotas and the overall total at the same time,
         // and all of it is accepted.
         add(e, CandidateKind::Host, 32, 20);
         add(e, CandidateKind::Reflexive, 16, 21);
         add(e, CandidateKind::Predicted, 16, 22);
       }, ""},
      {"5 mapped", [&](PunchEnvelope& e) { add(e, CandidateKind::Mapped, 5, 20); }, kTextKindQuota},
      {"65 in all (the total comes first)",
       [&](PunchEnvelope& e) {
         // 33 hosts also exceed their own quota of 32, but the total of 65 is tested before any
         // candidate is looked at.
         add(e, CandidateKind::Host, 33, 20);
         add(e, CandidateKind::Reflexive, 16, 21);
         add(e, CandidateKind::Predicted, 16, 22);
       },
       kTextTooManyTyped},
      {"expiry after the envelope's, alone",
       [&](PunchEnvelope& e) {
         add(e, CandidateKind::Host, 1, 20);
         e.typed_candidates[0].expires_at_ms = e.expires_at_ms + 1;
       },
       kTextEpochExpiryMismatch},
      {"other epoch, though expired",
       [&](PunchEnvelope& e) {
         add(e, CandidateKind::Host, 1, 20);
         e.typed_candidates[0].network_epoch = e.network_epoch + 1;
         // Expiry alone would only skip this candidate; the epoch is compared first, so the
         // envelope fails.
         e.typed_candidates[0].expires_at_ms = 1;
       },
       kTextEpochExpiryMismatch},
  };
  for (const auto& c : cases) {
    // An offer is needed because a Go refuses all typed candidates; its own lists start empty.
    auto env = envelope(offer(0, 0));
    c.fill(env);
    EXPECT_EQ(error_text(check_typed_candidates(env, kNow)), c.want.empty() ? "ok" : std::string(c.want)) << c.name;
  }
}

TEST(TypedCandidates, RebuildTheListsFromLiveUsableUniqueAddresses) {
  PunchMsg::Ready ready;
  ready.info = offer(5, 5).get<PunchMsg::Candidates>()->info;  // discarded
  auto env = envelope(ready);
  auto add = [&](std::string_view ip, std::uint16_t port, CandidateKind kind) {
    env.typed_candidates.push_back(typed(wire(ip, port), kind, env));
  };
  // The order of these calls matters, since the expected lists keep the first occurrence of each
  // address in the order added.
  add("192.168.1.2", 5000, CandidateKind::Host);
  add("198.51.100.7", 6000, CandidateKind::Reflexive);
  add("192.168.1.2", 5000, CandidateKind::Reflexive);     // equal: kept once
  add("::ffff:198.51.100.7", 6000, CandidateKind::Mapped);  // its IPv4 form is already there
  add("2001:db8::1", 7000, CandidateKind::Host);
  add("fe80::1", 7000, CandidateKind::Host);  // link-local without a scope id
  add("10.0.0.1", 0, CandidateKind::Host);
  add("0.0.0.0", 1, CandidateKind::Host);
  add("ff02::1", 1, CandidateKind::Host);
  add("198.51.100.7", 6001, CandidateKind::Predicted);
  add("198.51.100.7", 6000, CandidateKind::Predicted);  // the predicted list is its own
  add("198.51.100.7", 6002, CandidateKind::Predicted);
  // back() is the candidate on port 6002, so that port must be absent from the predicted list
  // below.
  env.typed_candidates.back().expires_at_ms = kNow;  // expired: skipped
  ASSERT_TRUE(check_typed_candidates(env, kNow));
  const auto& info = env.message.get<PunchMsg::Ready>()->info;
  // Host, Reflexive and Mapped candidates share this one list, so a duplicate is removed even when
  // its kind differs.
  EXPECT_EQ(info.candidates, (std::vector<WireSocketAddr>{wire("192.168.1.2", 5000), wire("198.51.100.7", 6000),
                                                          wire("2001:db8::1", 7000)}));
  // Port 6000 stays here although the same address is also in the candidates list, because each
  // list is de-duplicated on its own.
  EXPECT_EQ(info.predicted, (std::vector<WireSocketAddr>{wire("198.51.100.7", 6001), wire("198.51.100.7", 6000)}));

  // Lists without typed candidates end up empty.
  auto bare = envelope(offer(10, 10));
  // The ten candidates and ten predicted addresses written by the sender do not survive, since no
  // typed candidate backs them.
  ASSERT_TRUE(check_typed_candidates(bare, kNow));
  EXPECT_TRUE(bare.message.get<PunchMsg::Candidates>()->info.candidates.empty());
  EXPECT_TRUE(bare.message.get<PunchMsg::Candidates>()->info.predicted.empty());
}

TEST(TypedCandidates, UsableAddressRule) {
  auto ep = [](std::string_view ip, std::uint16_t port, unsigned long scope = 0) {
    auto a = make_address(ip);
    // A scope is set only on request, because to_v6() throws for an IPv4 address and most cases
    // here pass none.
    if (scope) {
      auto v6 = a.to_v6();
      v6.scope_id(scope);
      a = v6;
    }
    return udp::endpoint(a, port);
  };
  EXPECT_EQ(usable_candidate_addr(ep("::ffff:1.2.3.4", 5)), ep("1.2.3.4", 5));
  EXPECT_EQ(usable_candidate_addr(ep("fe80::1", 7, 3)), ep("fe80::1", 7, 3));
  // Loopback and the broadcast address below are neither unspecified nor multicast, so the rule
  // keeps them.
  EXPECT_EQ(usable_candidate_addr(ep("127.0.0.1", 7)), ep("127.0.0.1", 7));
  EXPECT_EQ(usable_candidate_addr(ep("255.255.255.255", 7)), ep("255.255.255.255", 7));
  for (auto dropped : {ep("fe80::1", 7), ep("::", 7), ep("ff05::2", 7), ep("239.1.1.1", 7), ep("0.0.0.0", 7),
                       ep("::ffff:0.0.0.0", 7), ep("1.2.3.4", 0)})
    EXPECT_FALSE(usable_candidate_addr(dropped)) << dropped;
}

}  // namespace
}  // namespace linkrill::punch_session
