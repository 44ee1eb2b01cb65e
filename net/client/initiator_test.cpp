// One initiator round and its steps over real QUIC on loopback: a manager
// node and a server node, both linked to a test rendezvous server. The
// server's half is played by the test: it reads what the round sends from
// its own link, answers Ready into the manager's punch session (the seat of
// the manager's link dispatcher) and dials the manager back.
#include "net/client/initiator.hpp"

#include <gtest/gtest.h>

#include <future>

#include "net/client/calls.hpp"
#include "net/client/direct.hpp"

#include "net/common/hash.hpp"
#include "net/dispatch/dispatch.hpp"
#include "net/listener/listener.hpp"
#include "net/punch/listen.hpp"
#include "net/punch/signal.hpp"
#include "net/common/test_log.hpp"
#include "net/node/test_support.hpp"
#include "net/proto/signed_control.hpp"
#include "net/puncher/nomination.hpp"
#include "net/signaling/connect.hpp"
#include "net/signaling/push_receiver.hpp"
#include "net/signaling/reliable.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/tls_config.hpp"
#include "tests/support/listening_server.hpp"
#include "tests/support/relay/relay.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"

namespace linkrill::client {
namespace {

using namespace std::chrono_literals;
using node::SocketAddr;
using node::testing::loopback_addr;
using node::testing::make_node;
using node::testing::wait_closed;
using puncher::PunchMsg;
using punch_session::PunchSessionKey;

// The parse result is dereferenced unchecked, so the text must be a valid literal address with a
// port, with IPv6 in brackets, such as "[::1]:4001".
SocketAddr sa(const char* text) { return *stun::parse_socket_addr(text); }

// Keeps the order of the arguments, which matters to the test that compares candidate kinds by
// position.
std::vector<puncher::WireSocketAddr> wire(std::initializer_list<const char*> texts) {
  std::vector<puncher::WireSocketAddr> out;
  for (auto t : texts) out.push_back(puncher::to_wire_addr(sa(t)));
  return out;
}

// The detour through unsigned char is needed because std::toupper is undefined for negative
// values, and a plain char may be signed.
std::string upper_text(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Polls from the test thread while the round runs elsewhere. The condition may have side effects:
// several callers pop a queue inside it and keep the popped value. It is called at least once and
// not again after it has returned true, so a popped message is not lost.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after a failed check, so a condition that already holds
    // succeeds even with a limit of zero.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Shortens the waits so that tests of silence end quickly, while leaving them well below the 20
// seconds that outcome() allows a round. The empty default server list gives candidate gathering
// no STUN servers of its own to ask, which keeps the tests on loopback.
InitiatorTiming short_timing() {
  InitiatorTiming t;
  t.capability_wait = 300ms;
  t.ready_wait = 2s;
  t.connect_step = 5s;
  t.keep_route = 200ms;
  t.gather.stun_budget = 100ms;
  t.gather.default_servers = [] { return std::vector<SocketAddr>{}; };
  return t;
}

// Members are initialised in the order they are declared, and the order carries dependencies: the
// hub needs the runtime, the links need both a node and the hub, and the fingerprints need the
// nodes. The runtime comes first so that it is also destroyed last.
class Round : public ::testing::Test {
 protected:
  node::testing::Runtime rt;
  std::unique_ptr<linkrill::testing::RendezvousServer> hub = start_hub();
  std::shared_ptr<node::PeerNode> manager = make_node(rt);
  std::shared_ptr<node::PeerNode> server = make_node(rt);
  signaling::QuicLink manager_link = link_of(manager);
  signaling::QuicLink server_link = link_of(server);
  std::string manager_fp = manager->identity().fingerprint;
  std::string server_fp = server->identity().fingerprint;
  InitiatorTiming timing = short_timing();
  // One fresh id per test. A test that runs several signed rounds assigns a new id before it
  // starts the next one.
  punch_session::SessionId session_id = random_array<16>();

  // Teardown goes from the outside in: connections are closed and awaited while the runtime still
  // works, then the links drop their handles, then the nodes go, and the hub goes last because the
  // links ran through it.
  ~Round() override {
    for (auto* l : {&manager_link, &server_link})
      if (l->connection) {
        l->connection->close(0, "test over");
        wait_closed(rt, l->connection, 2s);
      }
    manager_link = {};
    server_link = {};
    manager.reset();
    server.reset();
    hub.reset();
  }

  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::unique_ptr<linkrill::testing::RendezvousServer> start_hub() {
    auto h = linkrill::testing::RendezvousServer::start(rt.executor());
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
  }

  signaling::QuicLink link_of(const std::shared_ptr<node::PeerNode>& n) {
    return linkrill::testing::link_to_hub(rt, n, *hub);
  }

  // Tests that read signed messages from a link's reliable queue call this on that link first. A
  // failed ASSERT here leaves only this helper, and the calling test runs on with the failure
  // recorded.
  void subscribe(const signaling::QuicLink& link) {
    proto::Request req{proto::Request::Subscribe{}};
    auto r = rt.run(rpc::rpc_with_timeout(link.connection, std::move(req)));
    ASSERT_TRUE(r && r->get<proto::Response::Subscribed>());
  }

  // Computed from the current manager_link at each call, so a test that replaces the link gets the
  // id of the new one. Legacy and signed session keys both contain it.
  std::uint64_t link_id() const { return punch_session::signal_link_id(signaling::SignalingLink(manager_link)); }

  // Spawns the round on the runtime's strand and returns at once, which leaves the test thread
  // free to play the server. The round number is fixed at 1. Changes to session_id, timing or the
  // manager must be made before this call, as they are read when the round is spawned.
  std::future<Result<node::ConnectionPtr>> start_round(bool link_v2, FamilyFilter filter = FamilyFilter::Any) {
    return asio::co_spawn(rt.strand(),
                          run_initiator_round(manager, manager_link, link_id(), link_v2, server_fp, session_id, 1,
                                              filter, timing),
                          asio::use_future);
  }

  // The next legacy punch message the server's link receives from the manager.
  std::optional<PunchMsg> next_legacy() {
    // Empty both when nothing arrives within the five seconds of eventually() and when the payload
    // does not decode; the second case also records a failure. The sender is checked against
    // manager_fp, so that field has to follow the manager if a test replaces it.
    std::optional<proto::SignalMsg> got;
    if (!eventually([&] { return (got = signaling::pop_legacy_signal(server_link)).has_value(); })) return std::nullopt;
    EXPECT_EQ(got->from, manager_fp);
    auto msg = proto::decode_record<PunchMsg>(got->payload);
    EXPECT_TRUE(msg) << msg.error().message();
    return msg ? std::optional<PunchMsg>(*msg) : std::nullopt;
  }

  // The next signed envelope the server's link receives, verified.
  std::optional<puncher::PunchEnvelope> next_signed() {
    std::optional<proto::ReliableSignal> got;
    if (!eventually([&] { return (got = server_link.reliable->pop()).has_value(); })) return std::nullopt;
    // Acknowledged as a receiver does, so the hub does not offer it again.
    EXPECT_TRUE(rt.run(signaling::reliable_ack_https(server_link, {got->id})));
    // One clock reading serves decoding, verification and the envelope, so all three judge expiry
    // at the same instant.
    const auto now = node::unix_now_ms();
    auto control = proto::decode_control(got->payload, now);
    EXPECT_TRUE(control) << control.error().message();
    // Verification takes the sender first and the intended receiver second, so a message signed by
    // another node or addressed to another one fails here.
    auto payload = proto::verify_control(*control, manager_fp, server_fp, now);
    EXPECT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(control->session_id, session_id);
    // The id starts with the session id in hex and the round number: 16 bytes give 32 digits,
    // followed by "-1-". The literal 1 matches the round that start_round() and the signed send
    // test use.
    EXPECT_TRUE(got->id.starts_with(to_hex(session_id) + "-1-"));
    auto env = punch_session::decode_punch_envelope(*payload, now);
    EXPECT_TRUE(env) << env.error().message();
    return env ? std::optional<puncher::PunchEnvelope>(*env) : std::nullopt;
  }

  // Puts the message straight into the inbox of the manager's punch session. The session must
  // already be registered under exactly this key, so callers first wait for the round's offer,
  // which shows that the round has got that far. A key that differs in one part, such as the
  // epoch, finds no inbox.
  void answer(const PunchSessionKey& key, PunchMsg msg) {
    auto inbox = manager->punch_sessions()->inbox(key);
    ASSERT_TRUE(inbox.has_value());
    ASSERT_EQ(inbox->try_send(std::move(msg)), Offer::Ok);
  }

  // The role settles who connects. After a Ready with role One the manager waits for the server to
  // dial in; after role Zero the manager dials the candidates itself.
  PunchMsg ready(puncher::PunchRole role, std::vector<puncher::WireSocketAddr> candidates,
                 std::vector<puncher::WireSocketAddr> predicted = {}) {
    puncher::CandidateInfo info;
    info.candidates = std::move(candidates);
    info.predicted = std::move(predicted);
    return PunchMsg::Ready{role, std::move(info)};
  }

  // A single address on loopback, the one at which the server's endpoint can really be reached.
  std::vector<puncher::WireSocketAddr> server_candidates() {
    return {puncher::to_wire_addr(loopback_addr(*server))};
  }

  // The server dials the manager back.
  node::ConnectionPtr dial_back() {
    // Runs the connect to its end on the test thread. On failure it records the error and returns
    // null.
    auto conn = rt.run(server->endpoint()->connect(loopback_addr(*manager), std::string(transport::kServerName)));
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // Reading a future consumes it, so this is called once per round.
  static Result<node::ConnectionPtr> outcome(std::future<Result<node::ConnectionPtr>>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "round did not end";
      // A round that hangs has no result to return, and get() would block without end, so the
      // whole test process is stopped instead.
      std::abort();
    }
    return f.get();
  }
};

// ---------------------------------------------------------------------------
// Carrier sends

TEST_F(Round, LegacySendReachesThePeerAndReportsEveryRefusal) {
  // Only the peer is set. The session fields keep their defaults, which is enough for a legacy
  // send because it carries no signed envelope.
  RoundState legacy{server_fp};
  auto send = [&](signaling::SignalingLink link, RoundState state) {
    PunchMsg go{PunchMsg::Go{}};
    return rt.run(send_signal_via_carrier(std::move(go), manager, std::move(link), std::move(state), false, timing));
  };
  ASSERT_TRUE(send(manager_link, legacy));
  auto got = next_legacy();
  ASSERT_TRUE(got && got->is<PunchMsg::Go>());

  // Has the length of a fingerprint but belongs to no node linked to the hub, so the hub has
  // nobody to deliver to.
  RoundState offline{std::string(64, 'a')};
  EXPECT_EQ(send(manager_link, offline).error().message(), kTextPeerOffline);
  // From here the hub answers SignalSend with this error until answer_normally() is called. The
  // text must come back unchanged, so a caller sees the hub's own reason.
  hub->answer_error(proto::Request::SignalSend::index, "hub says no");
  EXPECT_EQ(send(manager_link, legacy).error().message(), "hub says no");
  hub->answer_normally(proto::Request::SignalSend::index);
  // The client pointer is null, so this also shows that the refusal comes before the HTTPS client
  // is used.
  EXPECT_EQ(send(signaling::HttpsLink(nullptr, 1), legacy).error().message(), kTextHttpsNoLegacy);
}

TEST_F(Round, SignedSendCarriesTypedCandidatesAndNeedsAReliableLink) {
  subscribe(server_link);
  // With a session id, epoch and round in the state the send is a signed one. The epoch is read
  // from the manager so that it can be compared with the one in the received envelope.
  RoundState state{server_fp, session_id, manager->current_network_epoch(), 1};
  puncher::CandidateInfo info;
  info.candidates = wire({"127.0.0.1:4000", "[::1]:4001", "198.51.100.9:5000"});
  info.predicted = wire({"198.51.100.9:5001"});
  auto send = [&](bool link_v2, signaling::SignalingLink link) {
    PunchMsg offer{PunchMsg::Candidates{info}};
    return rt.run(send_signal_via_carrier(std::move(offer), manager, std::move(link), state, link_v2, timing));
  };

  // A signed send on a link without v2 is refused, not quietly sent in the legacy form.
  EXPECT_EQ(send(false, manager_link).error().message(), kTextV2NeedsReliable);
  ASSERT_TRUE(send(true, manager_link));
  auto env = next_signed();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->round, 1u);
  EXPECT_EQ(env->network_epoch, state.network_epoch);
  // Three candidates and one predicted address give four typed entries.
  ASSERT_EQ(env->typed_candidates.size(), 4u);
  using K = puncher::CandidateKind;
  std::vector<K> kinds;
  for (const auto& t : env->typed_candidates) {
    kinds.push_back(t.kind);
    // Each entry repeats the epoch and expiry of its envelope.
    EXPECT_EQ(t.network_epoch, env->network_epoch);
    EXPECT_EQ(t.expires_at_ms, env->expires_at_ms);
  }
  EXPECT_EQ(kinds, (std::vector<K>{K::Host, K::Host, K::Reflexive, K::Predicted}));

  state.peer = std::string(64, 'b');
  EXPECT_EQ(send(true, manager_link).error().message(), kTextPeerOffline);
}

TEST_F(Round, TypedCandidatesKeepEachKindWithinItsQuota) {
  puncher::CandidateInfo info;
  // Each list is longer than its quota: 40 host, 20 reflexive and 20 predicted addresses are cut
  // to 32, 16 and 16, which makes 64 in all. The ports count up from 4000 so that the order stays
  // visible after the cut.
  for (int i = 0; i < 40; ++i) info.candidates.push_back(puncher::to_wire_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 4000 + i)));
  for (int i = 0; i < 20; ++i) info.candidates.push_back(puncher::to_wire_addr(SocketAddr(asio::ip::make_address("198.51.100.1"), 4000 + i)));
  for (int i = 0; i < 20; ++i) info.predicted.push_back(puncher::to_wire_addr(SocketAddr(asio::ip::make_address("198.51.100.2"), 4000 + i)));
  auto typed = node_typed_candidates(*manager, info, 3, 99);
  std::array<std::size_t, 4> per_kind{};
  // The enum value serves as the index, so the expected array below depends on the order in which
  // CandidateKind declares its kinds.
  for (const auto& t : typed) per_kind[static_cast<std::size_t>(t.kind)]++;
  EXPECT_EQ(per_kind, (std::array<std::size_t, 4>{32, 16, 16, 0}));
  EXPECT_EQ(typed.size(), 64u);
  // The first of each kind in list order.
  EXPECT_EQ(puncher::from_wire_addr(typed.front().address).port(), 4000);
}

// ---------------------------------------------------------------------------
// Family filter

TEST(FamilyFilterTable, KeepsOneFamilyAndCountsMappedAddressesAsIpv4) {
  // The second address is IPv4 written in IPv6 form. It must go with the IPv4 group, since that is
  // the family its packets use.
  const std::vector<SocketAddr> all = {sa("10.0.0.1:1"), sa("[::ffff:10.0.0.2]:2"), sa("[2001:db8::1]:3"),
                                       sa("[::1]:4")};
  struct Case {
    FamilyFilter filter;
    std::vector<SocketAddr> kept;
  };
  // The kept addresses are compared as whole vectors, so the filter must preserve their order as
  // well as pick the right ones.
  for (const auto& c : {Case{FamilyFilter::Ipv4, {all[0], all[1]}}, Case{FamilyFilter::Ipv6, {all[2], all[3]}},
                        Case{FamilyFilter::Any, all}}) {
    EXPECT_EQ(apply_family_filter(all, c.filter), c.kept) << static_cast<int>(c.filter);
  }
  puncher::CandidateInfo info;
  info.candidates = wire({"10.0.0.1:1", "[::ffff:10.0.0.2]:2"});
  info.predicted = wire({"[2001:db8::1]:3"});
  // This overload edits the lists in place and filters both. The two candidates are IPv4, one of
  // them mapped, so none remains, while the single predicted IPv6 address stays.
  apply_family_filter(info, FamilyFilter::Ipv6);
  EXPECT_TRUE(info.candidates.empty());
  EXPECT_EQ(info.predicted.size(), 1u);
}

// ---------------------------------------------------------------------------
// Reverse dial-in waits and the kept route

TEST_F(Round, ReverseWaitIsOnePerKeyAndEndsItsWaiter) {
  auto first = register_reverse_dial_wait(*manager, "k");
  ASSERT_TRUE(first);
  // Refused while the first registration is held. The refusal must not disturb the first waiter,
  // which below still times out in the ordinary way and is not reported as closed.
  auto second = register_reverse_dial_wait(*manager, "k");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kTextReverseWaitTaken);
  EXPECT_TRUE(register_reverse_dial_wait(*manager, "other"));  // released at once

  auto timed_out = rt.run(connect_step_timeout(*first, 50ms));
  EXPECT_EQ(timed_out.error().message(), kTextDialInTimeout);
  first->release();
  EXPECT_FALSE(manager->incoming_routes()->with([](const auto& t) { return t.contains("k"); }));
  // After release the wait ends with the closed text although a full second was allowed, so a
  // caller can tell a withdrawn wait from one that ran out of time.
  auto closed = rt.run(connect_step_timeout(*first, 1s));
  EXPECT_EQ(closed.error().message(), kTextDialInClosed);
  // The key is free again once released, even though the first registration object still exists.
  EXPECT_TRUE(register_reverse_dial_wait(*manager, "k"));
}

TEST_F(Round, KeptRouteAdmitsThePeerForItsHoldOnly) {
  // The admission window is handed over to the hold, which keeps the peer admitted for 150 ms
  // after the caller has let go of it.
  ASSERT_TRUE(keep_incoming_route(*manager, manager->open_admission_window(server_fp), 150ms));
  EXPECT_TRUE(manager->is_admitted(server_fp));
  EXPECT_TRUE(eventually([&] { return !manager->is_admitted(server_fp); }, 2s));

  node::NodeOptions full;
  // Holding a route takes one of the node's owned tasks. With a limit of zero the hold cannot
  // start, and the caller gets an error instead of a route that is silently not kept.
  full.limits.owned_tasks = 0;
  auto crowded = make_node(rt, full);
  auto refused = keep_incoming_route(*crowded, crowded->open_admission_window(server_fp), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), node::kTextOwnedTaskLimit);
}

TEST_F(Round, RemoteFamilyOfAConnection) {
  // No round runs in this test, so the manager has to be told to serve before it can accept the
  // two dials. The window stays in a local variable so that the server remains admitted for both.
  manager->ensure_serving_task();
  auto window = manager->open_admission_window(server_fp);
  auto over_v6 = dial_back();
  ASSERT_TRUE(over_v6);
  EXPECT_TRUE(remote_is_ipv6(*over_v6));
  // The same endpoint reached over IPv4, written as a mapped address. The connection must be
  // reported as IPv4 although the address object is an IPv6 one.
  const SocketAddr v4(asio::ip::make_address("::ffff:127.0.0.1"), loopback_addr(*manager).port());
  auto over_v4 = rt.run(server->endpoint()->connect(v4, std::string(transport::kServerName)));
  ASSERT_TRUE(over_v4) << over_v4.error().message();
  EXPECT_FALSE(remote_is_ipv6(**over_v4));
}

// ---------------------------------------------------------------------------
// Mode

TEST_F(Round, SilentPeerOverQuicFallsBackToLegacyWithOneWarning) {
  // The server's link can receive the capability query, but nothing on the server answers it.
  // After the 300 ms of capability_wait the round settles on legacy.
  subscribe(server_link);
  linkrill::testing::LogCapture log;
  auto mode = rt.run(settle_round_mode(manager, manager_link, true, server_fp, session_id, timing));
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(*mode, RoundMode::Legacy);
  const auto text = log.text();
  // Counting line breaks shows that the fallback wrote exactly one log line; the next check shows
  // that it was the warning.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(kTextLegacyWarning), std::string::npos);

  // The query went out signed, under a capability id.
  std::optional<proto::ReliableSignal> query;
  ASSERT_TRUE(eventually([&] { return (query = server_link.reliable->pop()).has_value(); }));
  EXPECT_TRUE(query->id.starts_with("cap-"));
  // The prefix takes 4 characters and the remaining 32 make up the 36.
  EXPECT_EQ(query->id.size(), 36u);
  auto control = proto::decode_control(query->payload, node::unix_now_ms());
  ASSERT_TRUE(control);
  auto payload = proto::verify_control(*control, manager_fp, server_fp, node::unix_now_ms());
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->end()), dispatch::kCapabilityQuery);

  // With legacy switched off the same silence becomes an error, as no mode is left to fall back
  // to.
  manager->legacy_enabled()->store(false);
  auto disabled = rt.run(settle_round_mode(manager, manager_link, true, server_fp, session_id, timing));
  EXPECT_EQ(disabled.error().message(), kTextLegacyDisabled);
}

TEST_F(Round, AuthenticatedPeerIsNeverDowngraded) {
  // A peer marked here has shown before that it can do signed rounds. A link without v2 cannot
  // carry one, so the round is refused where an unknown peer would have been given legacy. With v2
  // the mark alone settles the mode as signed.
  manager->nominating_peers()->mark(server_fp);
  auto refused = rt.run(settle_round_mode(manager, manager_link, false, server_fp, session_id, timing));
  EXPECT_EQ(refused.error().message(), kTextDowngradeRefused);
  auto signed_mode = rt.run(settle_round_mode(manager, manager_link, true, server_fp, session_id, timing));
  ASSERT_TRUE(signed_mode);
  EXPECT_EQ(*signed_mode, RoundMode::Signed);
  rt.run(quic::testing::sleep(50ms));
  EXPECT_FALSE(server_link.reliable->pop().has_value());  // no query for a known peer
}

TEST(HttpsMode, SilentPeerOverHttpsIsRefused) {
  node::testing::Runtime rt;
  auto relay = *linkrill::testing::RelayServer::start(rt.executor());
  auto manager = make_node(rt);
  auto server_id = *transport::generate_identity();
  namespace hcc = https_control_client;
  // Legacy messages do not travel over HTTPS links, so here silence cannot end in a fallback and
  // the caller gets the legacy-disabled error. Both ends register with the relay, which gives the
  // query a receiver that is present but does not answer.
  signaling::HttpsLink link(
      hcc::HttpsControlClient::create(rt.executor(), relay->address(), relay->fingerprint(), manager->identity()), 1);
  signaling::HttpsLink server_link(
      hcc::HttpsControlClient::create(rt.executor(), relay->address(), relay->fingerprint(), server_id), 3);
  ASSERT_TRUE(rt.run(hcc::https_register(link.client)));
  ASSERT_TRUE(rt.run(hcc::https_register(server_link.client)));
  auto timing = short_timing();
  auto mode = rt.run(settle_round_mode(manager, link, true, server_id.fingerprint, random_array<16>(), timing));
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message(), kTextLegacyDisabled);
  manager.reset();
  relay.reset();
}

// ---------------------------------------------------------------------------
// Whole rounds, the server's half played by the test

TEST_F(Round, LegacyRoundWithDialInReturnsTheServersConnection) {
  auto round = start_round(false);
  auto offer = next_legacy();
  ASSERT_TRUE(offer && offer->is<PunchMsg::Candidates>());
  EXPECT_FALSE(offer->get<PunchMsg::Candidates>()->info.candidates.empty());
  // A legacy key is made of only the peer and the link, with no session id, epoch or round,
  // because legacy messages do not carry those.
  const auto key = PunchSessionKey::legacy(server_fp, link_id());
  answer(key, ready(puncher::PunchRole::One, server_candidates(), wire({"198.51.100.3:9"})));
  // Go follows once the manager has taken the Ready. Waiting for it keeps the exchange in the
  // order a real server would see.
  auto go = next_legacy();
  ASSERT_TRUE(go && go->is<PunchMsg::Go>());
  auto incoming = dial_back();
  auto conn = outcome(round);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(node::connection_fingerprint(**conn), server_fp);
  // The round must remove its punch session when it ends, so that the key does not linger in the
  // table.
  EXPECT_FALSE(manager->punch_sessions()->contains(key));
  // The server's lists are remembered; the route stays open for a while.
  auto cached = manager->peer_address_cache().with([&](auto& c) { return c.at(server_fp); });
  EXPECT_EQ(cached.first, std::vector<SocketAddr>{loopback_addr(*server)});
  EXPECT_EQ(cached.second, std::vector<SocketAddr>{sa("198.51.100.3:9")});
  // Checked right after the round because keep_route is only 200 ms here; the two-second limit on
  // the next line leaves ample time for the hold to run out.
  EXPECT_TRUE(manager->is_admitted(server_fp));
  EXPECT_TRUE(eventually([&] { return !manager->is_admitted(server_fp); }, 2s));
}

// A node in loopback-only mode offers only its loopback candidates and
// keeps only the server's loopback ones.
TEST_F(Round, LoopbackOnlyNodeOffersAndTakesLoopbackCandidatesOnly) {
  // The fixture has already linked an ordinary manager. Its connection is closed and awaited
  // before the node is replaced, and afterwards the link and fingerprint are renewed, since the
  // helpers read both.
  manager_link.connection->close(0, "replaced");
  wait_closed(rt, manager_link.connection, 2s);
  node::NodeOptions loopback;
  loopback.loopback_only = true;
  manager = make_node(rt, loopback);
  manager_link = link_of(manager);
  manager_fp = manager->identity().fingerprint;
  auto round = start_round(false);
  auto offer = next_legacy();
  ASSERT_TRUE(offer && offer->is<PunchMsg::Candidates>());
  const auto& offered = offer->get<PunchMsg::Candidates>()->info;
  ASSERT_FALSE(offered.candidates.empty());
  for (const auto& a : punch::from_wire(offered.candidates)) EXPECT_TRUE(a.address().is_loopback()) << a;
  // The reply mixes an outside address with the server's loopback one. After the round the cache
  // holds only the loopback address, and the predicted list, which had a single outside address,
  // is empty.
  auto offered_back = wire({"198.51.100.3:9"});
  offered_back.push_back(puncher::to_wire_addr(loopback_addr(*server)));
  answer(PunchSessionKey::legacy(server_fp, link_id()),
         ready(puncher::PunchRole::One, offered_back, wire({"198.51.100.4:9"})));
  ASSERT_TRUE(next_legacy());
  auto incoming = dial_back();
  auto conn = outcome(round);
  ASSERT_TRUE(conn) << conn.error().message();
  auto cached = manager->peer_address_cache().with([&](auto& c) { return c.at(server_fp); });
  EXPECT_EQ(cached.first, std::vector<SocketAddr>{loopback_addr(*server)});
  EXPECT_TRUE(cached.second.empty());
}

TEST_F(Round, SignedRoundWithDialInTakesTheNominatedConnection) {
  subscribe(server_link);
  // Marking the server in advance lets the round go straight to signed mode. Otherwise it would
  // ask for a capability that nobody in this test answers.
  manager->nominating_peers()->mark(server_fp);
  auto round = start_round(true);
  auto offer = next_signed();
  ASSERT_TRUE(offer && offer->message.is<PunchMsg::Candidates>());
  EXPECT_FALSE(offer->typed_candidates.empty());
  // The epoch comes from the received offer, because the manager registered its session under the
  // epoch it put there.
  const PunchSessionKey key{server_fp, link_id(), session_id, offer->network_epoch, 1};
  answer(key, ready(puncher::PunchRole::One, server_candidates()));
  auto go = next_signed();
  ASSERT_TRUE(go && go->message.is<PunchMsg::Go>());
  EXPECT_TRUE(go->typed_candidates.empty());

  auto incoming = dial_back();
  // The side that dials also nominates, so here the server does it, signing with its own identity.
  // The manager returns the connection only for a matching session, epoch and round.
  auto nominated = rt.run(puncher::nominate_connection(*incoming, server->identity(), manager_fp, session_id,
                                                       offer->network_epoch, 1, 1));
  ASSERT_TRUE(nominated) << nominated.error().message();
  auto conn = outcome(round);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(node::connection_fingerprint(**conn), server_fp);
  // The ticket the manager held for this round is used up and does not stay behind.
  EXPECT_EQ(manager->nomination_tickets()->size(), 0u);
}

TEST_F(Round, NetworkChangeDuringTheRoundClosesTheConnection) {
  auto round = start_round(false);
  ASSERT_TRUE(next_legacy());
  answer(PunchSessionKey::legacy(server_fp, link_id()), ready(puncher::PunchRole::One, server_candidates()));
  ASSERT_TRUE(next_legacy());
  // The reset falls between Go and the dial, so the epoch changes while the round is waiting for
  // its connection. The connection belongs to the old network state and is turned down even though
  // the dial itself succeeds.
  manager->reset_network_caches();
  auto incoming = dial_back();
  auto conn = outcome(round);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), kTextNetworkChanged);
  // Seen from the server's end, which shows that the manager closed the connection with a code and
  // reason and did not merely drop it.
  auto closed = wait_closed(rt, incoming);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, kRoundCloseCode);
  EXPECT_EQ(closed->reason, kReasonEpochChanged);
}

TEST_F(Round, ReadyFaultsEndTheRound) {
  struct Case {
    std::optional<PunchMsg> reply;  // none: no answer at all
    std::string_view text;
  };
  // The case without an answer waits out this whole period, so it is shortened further.
  timing.ready_wait = 300ms;
  // The three ways to fail are silence, a message of the wrong kind, and a Ready whose candidate
  // list is empty. In the last one the predicted address does not help: predictions alone are not
  // enough to go on.
  const std::vector<Case> cases = {
      {std::nullopt, kTextReadyTimeout},
      {PunchMsg{PunchMsg::Go{}}, kTextExpectedReady},
      {ready(puncher::PunchRole::Zero, {}, wire({"198.51.100.3:9"})), kTextPeerNoCandidates},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases use the same legacy key one after another, so each round is awaited to its end
    // before the next starts.
    auto round = start_round(false);
    ASSERT_TRUE(next_legacy());
    if (c.reply) answer(PunchSessionKey::legacy(server_fp, link_id()), *c.reply);
    auto conn = outcome(round);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.text);
  }
}

// ---------------------------------------------------------------------------
// Rounds through the links' dispatchers on both sides

class Dispatched : public Round {
 protected:
  // The server's link gets its dispatcher; what it routes waits in the
  // link's request queue.
  punch_session::PunchRequestQueue serve_link() {
    // With its dispatcher running, the server answers capability queries itself, which the plain
    // fixture leaves unanswered.
    auto d = rt.run(dispatch::ensure_link_dispatcher(server, server_link));
    EXPECT_TRUE(d && d->v2_enabled);
    return server->signaling_links()->with([&](node::LinkTable& t) { return *t.at(d->link_id).requests; });
  }

  // Unlike start_round(), this enters one level higher: the call takes neither a link id nor a v2
  // flag, so both have to come from the manager's own dispatcher for the link.
  std::future<Result<node::ConnectionPtr>> start_session() {
    return asio::co_spawn(rt.strand(),
                          client_signal_session(manager, manager_link, server_fp, session_id, 1, FamilyFilter::Any,
                                                timing),
                          asio::use_future);
  }

  // The server's signed Ready, as its listening side sends it.
  void send_ready(const punch_session::PunchRequest& request, puncher::PunchRole role) {
    // Session id, round and epoch are copied from the request, because the manager's dispatcher
    // has to match the reply to the session that is waiting for it.
    const auto& key = request.key;
    const auto now = node::unix_now_ms();
    puncher::CandidateInfo info;
    info.candidates = server_candidates();
    auto env = puncher::new_punch_envelope(key.session_id, key.round, key.network_epoch, now,
                                           PunchMsg{PunchMsg::Ready{role, info}});
    // The order matters from here on. The typed candidates need the expiry that the new envelope
    // was given, sealing has to include them, and the signature covers the sealed bytes.
    env.typed_candidates = node_typed_candidates(*server, info, key.network_epoch, env.expires_at_ms);
    auto sealed = punch_session::seal_punch_envelope(env, now);
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto control = proto::sign_control(server->identity(), manager_fp, key.session_id, key.network_epoch, *sealed,
                                       env.expires_at_ms);
    ASSERT_TRUE(control);
    // A random suffix keeps the message id distinct from those of other Ready messages.
    auto sent = rt.run(signaling::reliable_send_https(server_link, *proto::encode_control(*control), manager_fp,
                                                      "ready-" + to_hex(random_array<8>()), 30'000));
    ASSERT_TRUE(sent && *sent == proto::SendStatus::Accepted);
  }

  std::optional<punch_session::PunchRequest> next_request(punch_session::PunchRequestQueue& q) {
    std::optional<punch_session::PunchRequest> got;
    eventually([&] { return (got = q.try_recv()).has_value(); });
    return got;
  }
};

TEST_F(Dispatched, AnsweringPeerMakesASignedRoundAndTheLinkKeepsItsDispatcher) {
  // The dispatcher has to run before the session starts, or the manager's capability query would
  // meet silence and the round would not be signed.
  auto requests = serve_link();
  auto round = start_session();
  auto request = next_request(requests);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->key.peer, manager_fp);
  EXPECT_EQ(request->key.session_id, session_id);
  EXPECT_EQ(request->key.round, 1u);
  // The answered query has marked the server as a signed peer, so later rounds will not accept
  // legacy from it.
  EXPECT_TRUE(manager->nominating_peers()->contains(server_fp));
  // Go reaches the server's punch session, which the test opens as its listener would.
  auto session = punch_session::register_punch_session(server->punch_sessions(), request->key);
  ASSERT_TRUE(session);
  // Sent only after the session is registered, because Ready is what makes the manager send Go,
  // and Go needs an inbox to land in.
  send_ready(*request, puncher::PunchRole::One);
  auto incoming = [&]() -> node::ConnectionPtr {
    // The result has three layers to check: the wait may time out, the session may end without a
    // message, and the message may be of another kind.
    auto go = rt.run(with_timeout(5s, session->recv(), Error(ErrorKind::TimedOut, "no Go")));
    EXPECT_TRUE(go && *go && (*go)->is<PunchMsg::Go>());
    auto conn = dial_back();
    auto nominated = rt.run(puncher::nominate_connection(*conn, server->identity(), manager_fp, session_id,
                                                         request->key.network_epoch, 1, 1));
    EXPECT_TRUE(nominated) << nominated.error().message();
    return conn;
  }();
  auto conn = outcome(round);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(node::connection_fingerprint(**conn), server_fp);

  // A second round on the link asks no capability again: such a question
  // would now fail.
  hub->answer_error(proto::Request::GetCapabilities::index, "asked twice");
  // The second round is left unanswered on purpose, so its wait is cut to 200 ms. Ending with the
  // Ready timeout shows that it passed the capability step without asking the hub.
  timing.ready_wait = 200ms;
  session_id = random_array<16>();
  auto second = start_session();
  EXPECT_TRUE(next_request(requests));
  auto again = outcome(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kTextReadyTimeout);
  // Still one entry, so the second round reused the dispatcher of the first and did not add
  // another for the same link.
  EXPECT_EQ(manager->signaling_links()->with([](const node::LinkTable& t) { return t.size(); }), 1u);
}

TEST_F(Dispatched, CapabilityErrorOfTheLinkPassesItsText) {
  // This is the manager asking the hub about the link, not the query to the peer. The error ends
  // the session and must reach the caller with the hub's own text.
  hub->answer_error(proto::Request::GetCapabilities::index, "no capabilities here");
  auto round = start_session();
  auto failed = outcome(round);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no capabilities here");
}

// ---------------------------------------------------------------------------
// Rounds in which the manager dials

class Dialled : public Round {
 protected:
  // The base fixture is complete by now, so the server can be given its share. The file is written
  // after the share is configured, and the listings below still have to show it.
  Dialled() {
    server->apply_share_config({{"docs", tree.dir("docs")}}, {}, tree.dir("default"));
    tree.file("docs/a.txt", "hello");
  }
  // What the server's listening side holds while the manager dials.
  node::AdmissionWindow admit_manager() { return server->open_admission_window(manager_fp); }
  node::testing::TempTree tree;
};

TEST_F(Dialled, LegacyWinnerIsServedWithoutNomination) {
  auto window = admit_manager();
  auto round = start_round(false);
  ASSERT_TRUE(next_legacy());
  // Role Zero makes the manager dial the server's address, so this test makes no dial_back() call
  // and just collects the outcome.
  answer(PunchSessionKey::legacy(server_fp, link_id()),
         ready(puncher::PunchRole::Zero, server_candidates()));
  ASSERT_TRUE(next_legacy());
  auto conn = outcome(round);
  ASSERT_TRUE(conn) << conn.error().message();
  auto session = check_pinned_fingerprint(rt.executor(), *conn, server_fp);
  ASSERT_TRUE(session) << session.error().message();
  // A real listing proves more than an open connection: the server accepts requests on it although
  // no nomination was made.
  auto listed = rt.run(list_dir_rpc(*session, "docs"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "a.txt");
}

TEST_F(Dialled, SignedWinnerIsNominatedAndARefusalClosesIt) {
  subscribe(server_link);
  // The manager's mark lets it skip the capability query. The server's mark is the difference from
  // the legacy test above, where an unmarked manager is served without nomination.
  manager->nominating_peers()->mark(server_fp);
  server->nominating_peers()->mark(manager_fp);
  auto window = admit_manager();
  // The first pass gives the server a ticket to match the nomination and the second leaves it out,
  // with everything else equal, so the ticket alone decides the outcome.
  for (bool ticketed : {true, false}) {
    SCOPED_TRACE(ticketed);
    session_id = random_array<16>();
    auto round = start_round(true);
    auto offer = next_signed();
    ASSERT_TRUE(offer);
    std::optional<puncher::NominationTicket> ticket;
    if (ticketed) {
      // Issued after the offer, whose epoch it needs, and before the Ready, since from then on the
      // manager may dial and nominate at once.
      auto issued = puncher::issue_nomination_ticket(server->nomination_tickets(), manager_fp, session_id, 1,
                                                     offer->network_epoch, 0, node::unix_now_ms());
      ASSERT_TRUE(issued);
      // Moved into the outer variable so that the ticket outlives this block and still exists when
      // the nomination arrives.
      ticket.emplace(std::move(*issued));
    }
    answer(PunchSessionKey{server_fp, link_id(), session_id, offer->network_epoch, 1},
           ready(puncher::PunchRole::Zero, server_candidates()));
    ASSERT_TRUE(next_signed());
    auto conn = outcome(round);
    if (ticketed) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_FALSE(server->nomination_tickets()->contains(ticket->key()));  // taken by the nomination
      auto session = check_pinned_fingerprint(rt.executor(), *conn, server_fp);
      ASSERT_TRUE(session);
      EXPECT_TRUE(rt.run(list_dir_rpc(*session, "docs")));
    } else {
      // The server answers a nomination without a ticket by closing the stream.
      ASSERT_FALSE(conn);
    }
  }
}

// ---------------------------------------------------------------------------
// A whole round against a server node that listens on its link

TEST_F(Dialled, RoundAgainstAListeningServerReachesItsFileService) {
  // The listener gathers with the same short STUN budget and empty server list as the manager, so
  // neither side reaches beyond the test.
  punch::ListenTiming listen;
  listen.gather = timing.gather;
  auto listening = linkrill::testing::start_listener(rt.executor(), server, server_link, listen);

  // Two rounds over the same pair of links, each with its own session id and round number, show
  // that the first leaves nothing behind that blocks the next.
  for (std::uint32_t round : {1u, 2u}) {
    SCOPED_TRACE(round);
    session_id = random_array<16>();
    // The listener plays the server's half in the background, so the test can block on the session
    // and needs no future.
    auto conn = rt.run(client_signal_session(manager, manager_link, server_fp, session_id, round, FamilyFilter::Any,
                                             timing));
    ASSERT_TRUE(conn) << conn.error().message();
    // Both sides proved their signed capability on the way.
    EXPECT_TRUE(manager->nominating_peers()->contains(server_fp));
    // The pinned fingerprint is given in upper case with a leading space and a trailing line
    // break, as pasted text might be. The check must ignore case and surrounding blanks.
    auto session = check_pinned_fingerprint(rt.executor(), *conn, " " + upper_text(server_fp) + "\n");
    ASSERT_TRUE(session) << session.error().message();
    auto listed = rt.run(list_dir_rpc(*session, "docs"));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "a.txt");
    (*conn)->close(0, "done");
  }
  // Each node has one link here, so the first table entry is the one that carried the rounds.
  for (const auto& n : {manager, server})
    EXPECT_TRUE(n->signaling_links()->with([](const node::LinkTable& t) { return t.begin()->second.v2_enabled; }));
  // Stops the listener before the fixture closes the links and releases the server it works on.
  listening.abort();
}

}  // namespace
}  // namespace linkrill::client
