/*
 * Drives the dispatcher of a signalling link over a QUIC hub or an HTTPS relay and judges it by
 * its effects: punch requests in the link's queue, answers reaching a peer, acknowledgements, and
 * the node's link table and nominating peers. A typical test links the node, lets a peer send
 * through the server and waits with eventually() for the effect. Where something must not happen,
 * the tests wait for a later sign that the message was handled, or sleep for a fixed time. The
 * HTTPS tests add a relay to the same fixture, whose request log shows what was really sent.
 */
#include "net/dispatch/dispatch.hpp"

#include <sys/resource.h>

#include "net/common/hash.hpp"
#include "net/common/test_log.hpp"
#include "net/dispatch/test_support.hpp"
#include "tests/support/relay/relay.hpp"

namespace linkrill::dispatch {
namespace {

using namespace testing;
using linkrill::testing::RelayServer;
using proto::Request;
using proto::Response;
namespace hcc = https_control_client;

// Request kinds by variant index, which the hub takes both to count requests and to choose which
// answers to replace.
constexpr std::uint32_t kGetCapabilities = Request::GetCapabilities::index;
constexpr std::uint32_t kSubscribe = Request::Subscribe::index;

// The length, 4 for the prefix plus 32 digits, is tested first, so begin() + 4 is in range when
// the digits are scanned. Upper-case digits fail.
bool is_answer_id(const std::string& id) {
  return id.size() == 36 && id.starts_with("cap-") &&
         std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks a capability answer the node sent to `peer` for a query of `session`.
void expect_answer(const proto::ReliableSignal& answer, const LinkedNode& peer, const std::string& node_fp,
                   const SessionId& session) {
  EXPECT_TRUE(is_answer_id(answer.id)) << answer.id;
  EXPECT_EQ(answer.from, node_fp);
  const auto now = node::unix_now_ms();
  auto c = proto::decode_control(answer.payload, now);
  // A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_TRUE(c) << c.error().message();
  // The roles are reversed compared with the query: the node is now the signer and the peer the
  // named recipient.
  auto payload = proto::verify_control(*c, node_fp, peer.fingerprint(), now);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(*payload, bytes_of(kCapabilityAnswer));
  EXPECT_EQ(c->session_id, session);
  EXPECT_EQ(c->epoch, 3u);
  // With the default answer expiry of 30,000 ms this leaves 10 seconds for delays between signing
  // and this check.
  EXPECT_GT(c->expiry, now + 20'000);
}

// User and system time of every thread of this process so far.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

TEST_F(DispatchTest, SignedCapabilityQueryIsAnsweredAndItsReplayRefused) {
  ASSERT_NE(reliable_link(), 0u);
  auto p = peer();
  const std::string me = node->identity().fingerprint;

  const SessionId session{9, 9};
  const auto query = signed_capability(p.node->identity(), me, kCapabilityQuery, session);
  send_reliable(p, me, "q1", query);
  ASSERT_TRUE(eventually([&] { return p.link.reliable->size() == 1; }));
  // take_all() empties the peer's queue, so the size check at the end of the test counts only an
  // answer to the replay.
  expect_answer(p.link.reliable->take_all().at(0), p, me, session);
  EXPECT_TRUE(node->nominating_peers()->contains(p.fingerprint()));
  ASSERT_TRUE(eventually([&] { return acks_of("q1") >= 1; }));

  // The same signed query again, under a new id: acknowledged, never answered.
  send_reliable(p, me, "q2", query);
  ASSERT_TRUE(eventually([&] { return acks_of("q2") >= 1; }));
  // The acknowledgement shows that the replay was handled; the extra wait gives a wrongly sent
  // answer time to reach the peer.
  rt.run(quic::testing::sleep(200ms));
  EXPECT_EQ(p.link.reliable->size(), 0u);
}

TEST_F(DispatchTest, PunchOfferBecomesOneRequestAndItsSecondCopyIsOnlyAcknowledged) {
  const std::uint64_t link_id = reliable_link();
  auto requests = requests_of(link_id);
  auto p = peer();
  const std::string me = node->identity().fingerprint;
  const SessionId session{1, 2, 3};
  const auto payload = signed_punch(p.node->identity(), me, session, offer());

  // Not pushed: the dispatcher's poll finds it.
  hub->drop_next_pushes(1);
  send_reliable(p, me, "o1", payload);
  ASSERT_TRUE(eventually([&] { return requests.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return acks_of("o1") == 1; }));
  auto request = requests.try_recv();
  ASSERT_TRUE(request);
  // The key joins the signer, the link and the session with the two numbers of the punch. A
  // message with another key would belong to another punch session.
  EXPECT_EQ(request->key, (punch_session::PunchSessionKey{p.fingerprint(), link_id, session, 1, 1}));

  // The hub offers it once more, by push this time.
  const proto::ReliableSignal again{"o1", p.fingerprint(), payload, node::unix_now_ms() / 1'000 + 30};
  auto pushed = rt.run(hub->push_frame(me, RendezvousServer::reliable_frame(again)));
  ASSERT_TRUE(pushed && pushed->ack) << (pushed ? "no ack" : pushed.error().message());
  // The acknowledgements go from 1 to 2 while the queue, emptied by try_recv() above, stays empty:
  // the copy is recognised, acknowledged again and not turned into a second request.
  ASSERT_TRUE(eventually([&] { return acks_of("o1") == 2; }));
  EXPECT_EQ(requests.size(), 0u);
}

TEST_F(DispatchTest, MessageForAFullInboxWaitsUnacknowledgedAndIsDeliveredWhenOfferedAgain) {
  const std::uint64_t link_id = reliable_link();
  auto p = peer();
  const std::string me = node->identity().fingerprint;
  const SessionId session{4};
  // The key must equal the one the signed message below resolves to (same signer, link and
  // session, then 1 and 1), or the message would not be meant for this inbox.
  auto registered = punch_session::register_punch_session(
      node->punch_sessions(), punch_session::PunchSessionKey{p.fingerprint(), link_id, session, 1, 1});
  ASSERT_TRUE(registered);
  auto& inbox = registered->inbox();
  // Fills the inbox until it refuses, so the test does not depend on its capacity.
  while (inbox.try_send(go()) == Offer::Ok) {
  }

  hub->drop_next_pushes(1);
  send_reliable(p, me, "g1", signed_punch(p.node->identity(), me, session, go()));
  // Polled again every round, refused by the full inbox each time.
  rt.run(quic::testing::sleep(600ms));
  // An acknowledgement now would tell the hub that the message was taken although nobody received
  // it.
  EXPECT_EQ(acks_of("g1"), 0u);

  // The size is read once beforehand because each try_recv() shrinks it; comparing with the live
  // size would stop halfway.
  const std::size_t filled = inbox.size();
  for (std::size_t i = 0; i < filled; ++i) ASSERT_TRUE(inbox.try_recv());
  // Its nonce is in the replay cache by now: only the verified copy kept
  // aside can still be delivered.
  ASSERT_TRUE(eventually([&] { return acks_of("g1") == 1; }));
  rt.run(quic::testing::sleep(300ms));
  // One message and one acknowledgement after several more rounds: the copy kept aside was
  // delivered once and then let go.
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(acks_of("g1"), 1u);
}

TEST_F(DispatchTest, UnsignedMessagesOfAPeerThatProvedCapabilityAreDropped) {
  const std::uint64_t link_id = reliable_link();
  auto requests = requests_of(link_id);
  auto marked = peer();
  auto plain = peer();
  const std::string me = node->identity().fingerprint;

  send_reliable(marked, me, "q1", signed_capability(marked.node->identity(), me, kCapabilityQuery));
  // Waiting for the answer makes sure the query was handled, and the peer marked, before its
  // unsigned offer goes out.
  ASSERT_TRUE(eventually([&] { return marked.link.reliable->size() == 1; }));

  // Legacy sends, pushed in this order: the marked peer's first.
  for (const auto* from : {&marked, &plain}) {
    Request send{Request::SignalSend{me, *proto::encode_to_vec(offer())}};
    auto r = rt.run(rpc::rpc_with_timeout(from->link.connection, std::move(send)));
    ASSERT_TRUE(r && r->is<Response::Delivered>());
  }
  // The plain peer's offer was sent second, so when its request appears the marked peer's offer
  // has already been passed over. The empty queue at the end then shows the drop without a further
  // wait.
  ASSERT_TRUE(eventually([&] { return requests.size() == 1; }));
  auto request = requests.try_recv();
  EXPECT_EQ(request->key, punch_session::PunchSessionKey::legacy(plain.fingerprint(), link_id));
  EXPECT_EQ(requests.size(), 0u);
}

TEST_F(DispatchTest, RefusedPunchMessagesAreAcknowledgedAndNeverDelivered) {
  const std::uint64_t link_id = reliable_link();
  auto requests = requests_of(link_id);
  auto p = peer();
  const std::string me = node->identity().fingerprint;
  const auto& id = p.node->identity();
  const std::uint64_t now = node::unix_now_ms();

  auto env = puncher::new_punch_envelope(SessionId{1}, 1, 1, now, offer());
  auto sealed = *punch_session::seal_punch_envelope(env, now);
  // Signs the same sealed envelope each time with chosen outer fields, so that each signed case
  // differs from a valid message in a single field.
  auto signed_with = [&](const SessionId& session, std::uint64_t epoch, std::uint64_t expiry, const std::string& to) {
    return *proto::encode_control(*proto::sign_control(id, to, session, epoch, sealed, expiry));
  };
  struct Case {
    const char* name;
    proto::Bytes payload;
  };
  const Case cases[] = {
      {"other session in the signature", signed_with(SessionId{2}, 1, env.expires_at_ms, me)},
      {"other epoch in the signature", signed_with(SessionId{1}, 2, env.expires_at_ms, me)},
      {"other expiry in the signature", signed_with(SessionId{1}, 1, env.expires_at_ms - 1, me)},
      {"signed for another node", signed_with(SessionId{1}, 1, env.expires_at_ms, p.fingerprint())},
      {"not signed", *proto::encode_to_vec(env)},
  };
  for (const auto& c : cases) {
    // The case name doubles as the delivery id, so acks_of() counts the acknowledgements of this
    // case alone.
    send_reliable(p, me, c.name, c.payload);
    EXPECT_TRUE(eventually([&] { return acks_of(c.name) >= 1; })) << c.name;
    EXPECT_EQ(requests.size(), 0u) << c.name;
  }
  // Several of these messages carry a genuine signature of the peer, yet a refused message must
  // not mark it as capable.
  EXPECT_FALSE(node->nominating_peers()->contains(p.fingerprint()));
}

TEST_F(DispatchTest, LegacyCapabilityQueryIsAnsweredOnlyOnAReliableLink) {
  auto p = peer();
  const std::string me = node->identity().fingerprint;
  // The unreliable round has to come first: the reliable one adds the peer to the nominating
  // peers, after which the check for its absence would fail.
  for (const bool reliable : {false, true}) {
    hub->set_capabilities(reliable ? proto::SignalCapabilities{2, true, true} : proto::SignalCapabilities{1, false, false});
    // The newest connection of the node is the one the hub pushes to.
    auto d = ensure(link_of(*node));
    ASSERT_TRUE(d && d->v2_enabled == reliable);
    // Each round has its own session, so expect_answer() cannot take a late answer to the first
    // query for one to the second.
    const SessionId session{static_cast<std::uint8_t>(reliable ? 2 : 1)};
    Request send{Request::SignalSend{me, signed_capability(p.node->identity(), me, kCapabilityQuery, session)}};
    auto r = rt.run(rpc::rpc_with_timeout(p.link.connection, std::move(send)));
    ASSERT_TRUE(r && r->is<Response::Delivered>());
    if (reliable) {
      ASSERT_TRUE(eventually([&] { return p.link.reliable->size() == 1; }));
      expect_answer(p.link.reliable->take_all().at(0), p, me, session);
      EXPECT_TRUE(node->nominating_peers()->contains(p.fingerprint()));
    } else {
      // A legacy send carries no delivery id whose acknowledgement could be awaited, so silence is
      // judged after a fixed time.
      rt.run(quic::testing::sleep(400ms));
      EXPECT_EQ(p.link.reliable->size(), 0u);
      EXPECT_FALSE(node->nominating_peers()->contains(p.fingerprint()));
    }
  }
}

TEST_F(DispatchTest, LegacySignalLeftAtTheHubIsPolled) {
  const std::uint64_t link_id = reliable_link();
  auto requests = requests_of(link_id);
  auto p = peer();
  const std::string me = node->identity().fingerprint;
  hub->drop_next_pushes(1);
  Request send{Request::SignalSend{me, *proto::encode_to_vec(offer())}};
  auto r = rt.run(rpc::rpc_with_timeout(p.link.connection, std::move(send)));
  ASSERT_TRUE(r && r->is<Response::Delivered>());
  // Confirms that the push really was dropped, which leaves polling as the way the offer can reach
  // the queue.
  EXPECT_FALSE(r->get<Response::Delivered>()->delivered);
  ASSERT_TRUE(eventually([&] { return requests.size() == 1; }));
  EXPECT_EQ(requests.try_recv()->key, punch_session::PunchSessionKey::legacy(p.fingerprint(), link_id));
}

TEST_F(DispatchTest, LegacyPollReplyThatComesLateStillDeliversItsSignals) {
  // The hub takes the queued signals off at once and answers well after the
  // round's wait; abandoning that reply would lose them.
  hub->delay_answers(Request::PollSignals::index, 700ms);
  // The delay is set before the link exists, so it covers the dispatcher's very first poll too.
  const std::uint64_t link_id = reliable_link();
  auto requests = requests_of(link_id);
  auto p = peer();
  hub->drop_next_pushes(1);
  Request send{Request::SignalSend{node->identity().fingerprint, *proto::encode_to_vec(offer())}};
  auto r = rt.run(rpc::rpc_with_timeout(p.link.connection, std::move(send)));
  ASSERT_TRUE(r && r->is<Response::Delivered>());
  EXPECT_FALSE(r->get<Response::Delivered>()->delivered);
  ASSERT_TRUE(eventually([&] { return requests.size() == 1; }));
  EXPECT_EQ(requests.try_recv()->key, punch_session::PunchSessionKey::legacy(p.fingerprint(), link_id));
}

TEST_F(DispatchTest, APushDuringALegacyPollDoesNotLoseThePolledSignals) {
  // A signal waits at the hub before the node links; the node's first
  // legacy poll takes it off and the hub answers late. Meanwhile a reliable
  // push wakes the dispatcher: the reply is read all the same.
  hub->delay_answers(Request::PollSignals::index, 1500ms);
  auto p = peer();
  const std::string me = node->identity().fingerprint;
  Request send{Request::SignalSend{me, *proto::encode_to_vec(offer())}};
  auto r = rt.run(rpc::rpc_with_timeout(p.link.connection, std::move(send)));
  ASSERT_TRUE(r && r->is<Response::Delivered>());
  // Not delivered, since the node has no link yet: the offer stays queued at the hub for the first
  // poll.
  EXPECT_FALSE(r->get<Response::Delivered>()->delivered);
  const std::uint64_t link_id = reliable_link();
  auto requests = requests_of(link_id);
  // Once the hub has seen the poll, it has taken the offer off its queue and the late reply is the
  // only copy left.
  ASSERT_TRUE(eventually([&] { return hub->requests_seen(Request::PollSignals::index) >= 1; }));
  // 200 ms is well inside the 1500 ms delay, so the push below arrives while the poll's reply is
  // still outstanding.
  rt.run(quic::testing::sleep(200ms));
  // From another peer: a peer that proved signed signalling has its unsigned messages dropped.
  auto q = peer();
  send_reliable(q, me, "wake-up", signed_capability(q.node->identity(), me, kCapabilityQuery));
  ASSERT_TRUE(eventually([&] { return acks_of("wake-up") >= 1; }));
  ASSERT_TRUE(eventually([&] { return requests.size() == 1; }));
  EXPECT_EQ(requests.try_recv()->key, punch_session::PunchSessionKey::legacy(p.fingerprint(), link_id));
}

TEST_F(DispatchTest, AFailedReceiveEndsTheDispatcherAndRemovesItsEntry) {
  // The capture starts before the link does, because the refused poll can end the dispatcher, and
  // write its warning, as soon as it runs.
  linkrill::testing::LogCapture log;
  hub->answer_error(Request::PollReliable::index, "poll refused");
  const std::uint64_t link_id = reliable_link();
  // The entry leaves the table because the ending task drops its registration; nothing in the test
  // removes it.
  ASSERT_TRUE(eventually([&] {
    return !node->signaling_links()->with([&](node::LinkTable& t) { return t.contains(link_id); });
  }));
  EXPECT_NE(log.text().find("V2 dispatcher结束: poll refused"), std::string::npos) << log.text();
}

TEST_F(DispatchTest, CapabilityRepliesDecideReliableSignallingAndSubscription) {
  struct Case {
    const char* name;
    std::optional<proto::SignalCapabilities> caps;  // none: an Error reply
    bool v2;
  };
  // Reliable signalling needs all three: at least version 2, the reliable flag and application
  // acknowledgements. Version 3 passes, so the version is a minimum and not an exact match.
  const Case cases[] = {
      {"version 1", proto::SignalCapabilities{1, true, true}, false},
      {"not reliable", proto::SignalCapabilities{2, false, true}, false},
      {"no application ack", proto::SignalCapabilities{2, true, false}, false},
      {"error reply", std::nullopt, false},
      {"version 3", proto::SignalCapabilities{3, true, true}, true},
  };
  for (const auto& c : cases) {
    if (c.caps) {
      // Undoes the Error reply that the case before "version 3" leaves in place.
      hub->answer_normally(kGetCapabilities);
      hub->set_capabilities(*c.caps);
    } else {
      hub->answer_error(kGetCapabilities, "no capabilities here");
    }
    // The hub's count runs on through all cases, so each compares with its own starting value: one
    // more Subscribe on a reliable link, none otherwise.
    const auto subscribed = hub->requests_seen(kSubscribe);
    auto d = ensure(link_of(*node));
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->v2_enabled, c.v2) << c.name;
    EXPECT_EQ(hub->requests_seen(kSubscribe), subscribed + (c.v2 ? 1 : 0)) << c.name;
  }

  // The initiator's rule passes the server's refusal on.
  LinkPolicy strict = quick_policy();
  strict.capabilities = CapabilityRule::Strict;
  hub->answer_error(kGetCapabilities, "no capabilities here");
  auto refused = ensure(link_of(*node), strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no capabilities here");
  hub->answer_error(kSubscribe, "not now");
  // With capabilities answered normally again the link gets past that step, so the error that
  // comes back is the one from Subscribe.
  hub->answer_normally(kGetCapabilities);
  auto unsubscribed = ensure(link_of(*node), strict);
  ASSERT_FALSE(unsubscribed);
  EXPECT_EQ(unsubscribed.error().message(), "not now");
}

TEST_F(DispatchTest, SeventeenthLinkIsRefusedUntilAFinishedDispatcherIsPruned) {
  std::vector<TaskHandle<void>> fakes;
  node->signaling_links()->with([&](node::LinkTable& t) {
    for (std::uint64_t i = 0; i < kMaxLinks; ++i) {
      auto forever = spawn(node->executor(), [](std::shared_ptr<node::PeerNode>) -> Task<void> {
        co_await sleep_for(std::chrono::hours(1));
      }(nullptr));
      // The handle kept here and the one in the entry refer to the same task, so aborting this one
      // later finishes the entry's dispatcher.
      fakes.push_back(forever);
      t.emplace(1'000'000 + 2 * i, node::LinkEntry{nullptr, forever, std::nullopt, false});
    }
  });
  auto link = link_of(*node);
  auto refused = ensure(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTextLinkLimit);
  // The limit is checked before the link is asked for anything, so a refused link costs no
  // request.
  EXPECT_EQ(hub->requests_seen(kGetCapabilities), 0u);

  fakes.front().abort();
  // abort() only asks the task to stop, while pruning looks for finished ones; without this wait
  // the next call could still find 16 live entries.
  ASSERT_TRUE(eventually([&] { return fakes.front().is_finished(); }));
  auto d = ensure(link);
  ASSERT_TRUE(d) << d.error().message();
  // One finished entry went and the new link came, so 16 - 1 + 1 leaves the table full again.
  EXPECT_EQ(node->signaling_links()->with([](node::LinkTable& t) { return t.size(); }), kMaxLinks);
  // The same link again finds its entry and asks nothing.
  auto again = ensure(link);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->link_id, d->link_id);
  // The single request dates from the call that made the entry; the repeated one was answered from
  // the table.
  EXPECT_EQ(hub->requests_seen(kGetCapabilities), 1u);
}

class HttpsDispatchTest : public DispatchTest {
 protected:
  std::unique_ptr<RelayServer> relay = *RelayServer::start(rt.executor());

  // Lets go of the relay while the base fixture, whose runtime it runs on, is still whole.
  ~HttpsDispatchTest() override { relay.reset(); }

  // With `registered` false the client is left as created, which the lenient rule treats as a link
  // without reliable signalling. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  signaling::HttpsLink https_link(const transport::NodeIdentity& id, std::uint64_t instance, bool registered) {
    auto client = hcc::HttpsControlClient::create(rt.executor(), relay->address(), relay->fingerprint(), id);
    if (registered) {
      auto r = rt.run(hcc::https_register(client));
      EXPECT_TRUE(r) << r.error().message();
    }
    return signaling::HttpsLink(client, instance);
  }
  // Counts over the relay's whole log, so requests of every client in the test are included, not
  // just the node's.
  std::size_t requests_of_kind(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& r : relay->requests()) n += r.kind == kind ? 1 : 0;
    return n;
  }
};

TEST_F(HttpsDispatchTest, UnregisteredClientHasNoReliableSignallingAndIsNotRegistered) {
  auto d = ensure(https_link(node->identity(), 1, false));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->v2_enabled);
  EXPECT_EQ(d->link_id, 3u);
  // With nothing to poll, each round still spends its wait: over a second
  // the process stays nearly idle instead of spinning a thread.
  const auto before = process_cpu_time();
  rt.run(quic::testing::sleep(1s));
  // The measure covers the whole process: a thread spinning through the second would use close to
  // 1000 ms, far above the bound.
  EXPECT_LT(process_cpu_time() - before, 300ms);
  EXPECT_EQ(relay->requests().size(), 0u);
}

TEST_F(HttpsDispatchTest, ADispatcherWhoseFirstReceiveFailsAtOnceEndsOutsideTheLockItWasStartedUnder) {
  // Started as the link set-up starts it, under the link table's lock. The
  // client lost its registration meanwhile: the first reliable receive fails
  // before it waits for anything.
  auto link = https_link(node->identity(), 9, false);
  const std::uint64_t id = punch_session::signal_link_id(signaling::SignalingLink(link));
  const auto& table = node->signaling_links();
  auto requests = punch_session::new_punch_request_queue();
  // Reliable signalling is claimed here although the client is unregistered; that is what sends
  // the task into the receive that fails at once.
  auto inputs = node_session_inputs(*node, link, id, requests, true, quick_policy().dispatch);
  auto start = [&]() -> Task<void> {
    // Ending the task removes its entry, which needs this same table. If spawn() ran the task
    // inline, that removal would happen while the lock is held and before the entry exists.
    table->with([&](node::LinkTable& t) {
      auto dispatcher = spawn(node->executor(), signaling_session(std::move(inputs)));
      t.emplace(id, node::LinkEntry{nullptr, std::move(dispatcher), requests, true});
    });
    co_return;
  };
  rt.run(start(), 10s);
  EXPECT_TRUE(eventually([&] { return !table->with([&](node::LinkTable& t) { return t.contains(id); }); }));
  // The task closes its end of the queue just after it leaves the table.
  EXPECT_TRUE(eventually([&] { return requests.is_closed(); }));
}

TEST_F(HttpsDispatchTest, ABadEntryIsAcknowledgedAndTheRestOfThePollIsHandled) {
  const std::string me = node->identity().fingerprint;
  auto own_link = https_link(node->identity(), 5, true);
  const transport::NodeIdentity other = *transport::generate_identity();
  auto peer_link = https_link(other, 6, true);
  // The relay is told to keep each message for 30,000 ms, independently of the signature's own
  // expiry, so an entry with a lapsed signature is still there to be polled.
  auto deliver = [&](std::string id, proto::Bytes envelope) {
    auto sent = rt.run(signaling::reliable_send_https(peer_link, std::move(envelope), me, std::move(id), 30'000));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, proto::SendStatus::Accepted);
  };
  // The first entry's signature lapses while it waits at the relay.
  const SessionId session{5};
  // Signed for 150 ms and left for 300 ms below, so the signature is out of date when the
  // dispatcher first sees it. It is sent first, so that the good query comes after the bad entry.
  deliver("a-lapsed", signed_capability(other, me, kCapabilityQuery, session, 150));
  deliver("b-query", signed_capability(other, me, kCapabilityQuery, session));
  rt.run(quic::testing::sleep(300ms));

  auto d = ensure(own_link);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->v2_enabled);
  EXPECT_EQ(requests_of_kind("Register"), 3u);  // two first registrations and the subscription

  std::optional<proto::ReliableSignal> answer;
  ASSERT_TRUE(eventually([&] {
    // The peer has no dispatcher in this test, so the test polls the relay in its name. A failed
    // call leaves `signals` null and the next try polls again.
    hcc::HttpsControlRequest poll{hcc::HttpsControlRequest::Poll{0}};
    auto r = rt.run(hcc::https_typed_request(peer_link.client, std::move(poll), 5s));
    auto* signals = r ? r->get<Response::ReliableSignals>() : nullptr;
    if (signals && !signals->signals.empty()) answer = signals->signals.front();
    return answer.has_value();
  }));
  EXPECT_TRUE(is_answer_id(answer->id)) << answer->id;
  ASSERT_TRUE(eventually([&] { return requests_of_kind("Ack") >= 2; }));
  std::string acked;
  // The bodies are joined before searching, so the check does not depend on the order of the
  // acknowledgements.
  for (const auto& r : relay->requests())
    if (r.kind == "Ack") acked += r.body;
  EXPECT_NE(acked.find("a-lapsed"), std::string::npos) << acked;
  EXPECT_NE(acked.find("b-query"), std::string::npos) << acked;
  // The good query was handled in full, marking included, despite the lapsed entry ahead of it.
  EXPECT_TRUE(node->nominating_peers()->contains(other.fingerprint));
  // The dispatcher runs on.
  EXPECT_FALSE(node->signaling_links()->with([&](node::LinkTable& t) { return t.at(d->link_id).dispatcher; })
                   .is_finished());
}

}  // namespace
}  // namespace linkrill::dispatch
