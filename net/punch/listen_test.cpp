// The listening side of a punch request, with the dialling peer played by
// hand: its messages go into the session inbox, its signals come through a
// rendezvous server, its connections are answered by the test.
#include "net/punch/listen.hpp"

#include <gtest/gtest.h>

#include "net/node/test_support.hpp"
#include "net/proto/signed_control.hpp"
#include "net/punch/test_support.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/puncher/nomination.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/connect.hpp"
#include "tests/support/relay/relay.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"
#include "tests/support/stun_responder.hpp"

namespace linkrill::punch {
namespace {

using namespace std::chrono_literals;
using linkrill::testing::StunReply;
using linkrill::testing::StunRequest;
using linkrill::testing::StunResponder;
using node::testing::Runtime;
using node::testing::ServerNode;
using node::testing::wait_closed;
using puncher::PunchMsg;
using punch_session::PunchSessionKey;
using testing::Peer;

// Starts a loopback STUN server that answers each binding request with the same fixed address,
// whoever asks. The mapping a node believes it has is thus chosen by the test.
std::unique_ptr<StunResponder> stun_answering(std::string_view mapped) {
  auto addr = *parse_socket_addr(mapped);
  auto r = StunResponder::start(*parse_socket_addr("127.0.0.1:0"), [addr](const StunRequest& q) {
    return std::vector<StunReply>{{StunResponder::binding_success(q.id, addr)}};
  });
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// Joins a real server node and a hand-played peer through one rendezvous server. A test starts the
// request with start, takes the server's Ready with ready, answers through send, and reads the
// outcome with error_of. Members are initialised in declaration order, and connect uses the
// runtime, the hub and the nodes, so those must stay above the two links.
struct Listening : ::testing::Test {
  Runtime rt;
  std::unique_ptr<linkrill::testing::RendezvousServer> hub = *linkrill::testing::RendezvousServer::start(rt.executor());
  ServerNode server{rt};
  transport::NodeIdentity peer_id = *transport::generate_identity();
  Peer peer{rt, peer_id};
  signaling::QuicLink server_link = connect(server.node);
  signaling::QuicLink peer_link = connect(peer.node);
  std::shared_ptr<node::TaskOwner> owner = std::make_shared<node::TaskOwner>(rt.executor());
  ListenTiming timing = short_timing();
  // Two servers that see two mappings make this node's router per-destination.
  std::vector<std::unique_ptr<StunResponder>> stun;

  signaling::QuicLink connect(const std::shared_ptr<node::PeerNode>& n) {
    auto link = rt.run(signaling::connect_via_shared_endpoint(n->endpoint(), hub->target(), hub->fingerprint(),
                                                              std::nullopt, n->identity()));
    EXPECT_TRUE(link) << link.error().message();
    // Waits until the hub knows the node, so that a signal sent to it later has somewhere to go.
    EXPECT_TRUE(rt.run(hub->wait_for_node(n->identity().fingerprint)));
    // Reliable signals reach only subscribed nodes.
    proto::Request subscribe{proto::Request::Subscribe{}};
    EXPECT_TRUE(rt.run(rpc::rpc_with_timeout(link->connection, std::move(subscribe))));
    return *link;
  }
  // Shrinks the waits so that a full run takes fractions of a second. The empty default server
  // list keeps gathering away from outside STUN servers, so reflexive addresses come from the
  // responders a test sets up itself.
  static ListenTiming short_timing() {
    ListenTiming t;
    t.go_wait = 2s;
    t.dialled_wait = 200ms;
    t.probe = {20ms, 200ms};
    t.race = {150ms, 300ms};
    t.gather.stun_budget = 300ms;
    t.gather.default_servers = [] { return std::vector<SocketAddr>{}; };
    return t;
  }
  // The two responders report ports 6000 and 6001 for the same host. Against an
  // endpoint-independent peer this gives the server PunchRole::One, the dialling role; tests that
  // skip this call get the waiting role. Call it before start, since the role follows from the
  // gathered candidates.
  void dial_side() {
    stun.push_back(stun_answering("198.51.100.1:6000"));
    stun.push_back(stun_answering("198.51.100.1:6001"));
    server.node->set_stun_servers({stun[0]->address(), stun[1]->address()});
  }
  // The legacy form leaves the session id at its default, which is what the handler tests to tell
  // the two kinds apart. The reliable form uses epoch 5 and round 1, and tests below repeat those
  // numbers when they build ticket keys.
  PunchSessionKey key(bool v2) {
    PunchSessionKey k{peer_id.fingerprint, 7, {}, 0, 0};
    if (v2) {
      k.session_id = {0xab, 1};
      k.network_epoch = 5;
      k.round = 1;
    }
    return k;
  }
  // The peer's offer: its loopback address first, then `extra`.
  puncher::CandidateInfo offer(std::vector<SocketAddr> extra = {}) {
    puncher::CandidateInfo info;
    info.nat = puncher::NatKind::EndpointIndependent;
    info.candidates.push_back(puncher::to_wire_addr(peer.addr()));
    for (const auto& a : extra) info.candidates.push_back(puncher::to_wire_addr(a));
    return info;
  }
  // Registers the session before spawning the handler, so send can find its inbox as soon as this
  // returns. The timing is copied at the spawn, so a test must adjust it beforehand.
  TaskHandle<void> start(PunchSessionKey k, puncher::CandidateInfo info, bool v2_enabled = true,
                         std::optional<signaling::SignalingLink> link = std::nullopt) {
    auto session = punch_session::register_punch_session(server.node->punch_sessions(), k);
    EXPECT_TRUE(session);
    node::PunchTaskInputs in{link ? *link : server_link, std::move(*session), {k, std::move(info)}, server.node, owner,
                             v2_enabled};
    return spawn<void>(rt.executor(), handle_punch_request(std::move(in), timing));
  }
  // The inbox exists while the session is registered, so this belongs between start and the end of
  // the task. A failed assertion leaves this helper but does not stop the calling test.
  void send(const PunchSessionKey& k, PunchMsg msg) {
    auto inbox = server.node->punch_sessions()->inbox(k);
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->try_send(std::move(msg)), Offer::Ok);
  }
  // The Ready the server signalled to the peer, as the peer decodes it.
  std::optional<PunchMsg::Ready> ready(bool v2) {
    // Polls up to 250 times at 20 ms, so about five seconds pass before it gives up with nullopt.
    for (int i = 0; i < 250; ++i) {
      if (v2) {
        if (auto s = peer_link.reliable->pop()) {
          auto control = proto::decode_control(s->payload, node::unix_now_ms());
          EXPECT_TRUE(control);
          // Verifies with the server as sender and the peer as recipient, so a Ready signed by or
          // addressed to another node fails the test.
          auto payload = proto::verify_control(*control, server.node->identity().fingerprint, peer_id.fingerprint,
                                               node::unix_now_ms());
          EXPECT_TRUE(payload);
          auto env = punch_session::decode_punch_envelope(*payload, node::unix_now_ms());
          EXPECT_TRUE(env) << env.error().message();
          // Kept for kinds, and filled on the reliable path alone because a legacy Ready carries
          // no envelope.
          typed = env->typed_candidates;
          if (const auto* r = env->message.get<PunchMsg::Ready>()) return *r;
          return std::nullopt;
        }
      } else if (auto s = peer_link.legacy->pop()) {
        auto msg = proto::decode_record<PunchMsg>(s->payload);
        if (msg && msg->get<PunchMsg::Ready>()) return *msg->get<PunchMsg::Ready>();
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // The typed candidates of the last reliable Ready, by kind.
  std::vector<puncher::TypedCandidate> typed;
  // Indexes the counts by the enum's numeric value, so a candidate kind numbered 4 or above would
  // need a longer array.
  std::array<std::size_t, 4> kinds() const {
    std::array<std::size_t, 4> n{};
    for (const auto& t : typed) n[static_cast<std::size_t>(t.kind)]++;
    return n;
  }
  // Waits for the task to finish, then folds success into "ok" so that a test can compare both
  // outcomes as text. As it blocks, messages the handler still needs must be sent first.
  std::string error_of(const TaskHandle<void>& task) {
    auto r = rt.run(task.join());
    return r ? "ok" : r.error().message();
  }
};

TEST_F(Listening, AnOfferOfSixtyFiveAddressesFailsBeforeGathering) {
  auto info = offer();
  // With the one candidate from offer this makes 65 entries. They all repeat one address, so the
  // limit counts entries across both lists, not distinct addresses.
  for (int i = 0; i < 64; ++i) info.predicted.push_back(puncher::to_wire_addr(peer.addr()));
  EXPECT_EQ(error_of(start(key(true), info)), "候选数量超限");
}

TEST_F(Listening, AVersionTwoRequestNeedsTheReliablePath) {
  EXPECT_EQ(error_of(start(key(true), offer(), false)), "V2要求可靠信令");
  // The refusal comes before the send, so the peer's queue must still be empty.
  EXPECT_FALSE(peer_link.reliable->pop());
}

// The relay is a real one, but the key is legacy, and the send step refuses that pairing. The
// peer's legacy queue shows that nothing went out by another route.
TEST_F(Listening, ALegacyRequestOverAnHttpsRelayIsRefused) {
  auto relay = linkrill::testing::RelayServer::start(rt.executor());
  ASSERT_TRUE(relay) << relay.error().message();
  signaling::SignalingLink https = https_control_client::HttpsLink(
      https_control_client::HttpsControlClient::create(rt.executor(), (*relay)->address(), (*relay)->fingerprint(),
                                                       server.node->identity()),
      1);
  EXPECT_EQ(error_of(start(key(false), offer(), true, https)), "HTTPS不支持legacy");
  EXPECT_FALSE(peer_link.legacy->pop());
}

TEST_F(Listening, WaitingForGo) {
  struct Case {
    const char* name;
    std::optional<PunchMsg> message;
    bool close_sessions;
    const char* error;
  } cases[] = {
      {"a Ready in place of Go", PunchMsg{PunchMsg::Ready{}}, false, "预期Go"},
      {"nothing comes", std::nullopt, false, "等待Go超时"},
      {"the network changes", std::nullopt, true, "路由关闭"},
  };
  // Shortens the case in which nothing comes; the other two end as soon as their event arrives.
  timing.go_wait = 300ms;
  for (const auto& c : cases) {
    // All three cases use the same key. That works because a finished request gives up its
    // registration, which the last check in the loop confirms before the next start.
    auto k = key(true);
    auto task = start(k, offer());
    // Seeing the Ready first proves the request got past gathering, so the error that follows
    // belongs to the wait for Go.
    ASSERT_TRUE(ready(true)) << c.name;
    if (c.message) send(k, *c.message);
    // The reset closes the waiting session as well as changing the network. The closed route is
    // reported because wait_for_go returns before the epoch is compared.
    if (c.close_sessions) server.node->reset_network_caches();
    EXPECT_EQ(error_of(task), c.error) << c.name;
    EXPECT_FALSE(server.node->punch_sessions()->contains(k)) << c.name;
  }
}

TEST_F(Listening, TheWaitingSideIssuesATicketAndEndsAfterItsWait) {
  auto k = key(true);
  auto task = start(k, offer());
  auto r = ready(true);
  ASSERT_TRUE(r) << error_of(task);
  EXPECT_EQ(r->role, puncher::PunchRole::Zero);
  // The whole count must sit at index 0 for the arrays to match, so one candidate of another kind
  // fails the test.
  EXPECT_FALSE(r->info.candidates.empty());
  // Interface and loopback addresses only, without STUN servers.
  EXPECT_EQ(kinds(), (std::array<std::size_t, 4>{typed.size(), 0, 0, 0}));
  // Repeats the handler's ticket fields: round 1, epoch 5 and the final 0 it passes when issuing.
  const auto ticket = puncher::nomination_ticket_key(peer_id.fingerprint, k.session_id, 1, 5, 0);
  EXPECT_TRUE(server.node->nomination_tickets()->contains(ticket));
  EXPECT_TRUE(server.node->is_admitted(peer_id.fingerprint));
  // Taken before Go is sent, so the measured time cannot come out shorter than the handler's 200
  // ms wait.
  const auto go = std::chrono::steady_clock::now();
  send(k, PunchMsg::Go{});
  EXPECT_EQ(error_of(task), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - go, 200ms);
  // The ticket and the window are locals of the handler, so both must be gone once the task has
  // been joined.
  EXPECT_FALSE(server.node->nomination_tickets()->contains(ticket));
  EXPECT_FALSE(server.node->is_admitted(peer_id.fingerprint));
  // No connection may have reached the peer, since the waiting role does not dial.
  EXPECT_TRUE(peer.accepted->with([](auto& v) { return v.empty(); }));
}

// The peer dials in and nominates its connection: the request ends then,
// not at the end of its wait, so it stops holding the peer's share.
TEST_F(Listening, TheWaitingSideEndsOnceThePeersNominationTookItsTicket) {
  server.share();
  server.node->nominating_peers()->mark(peer_id.fingerprint);
  // So long that an end within the 10 s limit below must come from the nomination and not from the
  // wait running out.
  timing.dialled_wait = 1h;
  auto k = key(true);
  auto task = start(k, offer());
  auto r = ready(true);
  ASSERT_TRUE(r) << error_of(task);
  ASSERT_EQ(r->role, puncher::PunchRole::Zero);
  send(k, PunchMsg::Go{});
  auto conn = node::testing::dial(rt, *peer.node, *server.node);
  ASSERT_TRUE(conn) << conn.error().message();
  // The session, epoch, round and final 0 must equal those of the ticket the handler issued, or
  // there is no ticket to take.
  auto nominated = rt.run(puncher::nominate_connection(**conn, peer_id, server.node->identity().fingerprint,
                                                       k.session_id, k.network_epoch, k.round, 0));
  ASSERT_TRUE(nominated) << nominated.error().message();

  auto ended = rt.run(with_timeout(10s, task.join(), Error(ErrorKind::TimedOut, "still waiting")));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_FALSE(server.node->punch_sessions()->contains(k));
  // The connection it admitted is served on.
  proto::Request list{proto::Request::List{"docs"}};
  // Asks for a listing after the request has ended, which shows that serving does not hang on the
  // request's own lifetime.
  auto listed = rpc::expect_response<proto::Response::Entries>(rt.run(rpc::rpc_with_timeout(*conn, std::move(list))));
  EXPECT_TRUE(listed) << listed.error().message();
}

TEST_F(Listening, ATicketAlreadyIssuedEndsTheRequest) {
  auto k = key(true);
  // Takes the very ticket the handler is about to ask for, with the same peer, session, round,
  // epoch and final 0, so its own attempt is a duplicate.
  auto held = puncher::issue_nomination_ticket(server.node->nomination_tickets(), k.peer, k.session_id, k.round,
                                               k.network_epoch, 0, server.node->unix_now());
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(start(k, offer())), "nomination ticket超限或重复");
  // The window was already open when the ticket was refused, so this checks that the early return
  // closed it again.
  EXPECT_FALSE(server.node->is_admitted(peer_id.fingerprint));
}

TEST_F(Listening, ALegacyRequestGetsNoTicket) {
  auto k = key(false);
  auto task = start(k, offer());
  auto r = ready(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, puncher::PunchRole::Zero);
  // Read after the Ready has arrived: a ticket would have been issued before it, so an empty table
  // here means none was made.
  EXPECT_EQ(server.node->nomination_tickets()->size(), 0u);
  send(k, PunchMsg::Go{});
  // With no ticket to watch, the handler sits out its 200 ms wait and still reports success.
  EXPECT_EQ(error_of(task), "ok");
}

// This side dials: the peer's connection is raced, nominated for a
// reliable request and served.
TEST_F(Listening, TheDiallingSideNominatesAndServesTheWinner) {
  dial_side();
  server.share();
  auto k = key(true);
  // Here the peer is the side that is dialled, so the test keeps the ticket table. The final 1
  // matches the number the handler puts in its NominationTarget, where the waiting role's tickets
  // carry 0.
  auto tickets = std::make_shared<puncher::NominationTicketTable>();
  auto ticket = puncher::issue_nomination_ticket(tickets, server.node->identity().fingerprint, k.session_id, 1, 5, 1,
                                                 node::unix_now_ms());
  ASSERT_TRUE(ticket);
  auto task = start(k, offer());
  auto r = ready(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, puncher::PunchRole::One);
  // One reflexive candidate for each responder, since they reported different ports.
  EXPECT_EQ(kinds()[static_cast<std::size_t>(puncher::CandidateKind::Reflexive)], 2u);
  EXPECT_EQ(server.node->nomination_tickets()->size(), 0u);
  send(k, PunchMsg::Go{});
  auto conn = peer.first();
  ASSERT_TRUE(conn);
  // Plays the peer's half of the nomination. It has to run before the task is joined, because the
  // handler waits for this exchange before it serves the connection.
  auto taken = rt.run(puncher::exchange_nomination(*conn, server.node->identity().fingerprint, peer_id.fingerprint,
                                                   *tickets));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(error_of(task), "ok");
  proto::Request list{proto::Request::List{"docs"}};
  auto listed = rpc::expect_response<proto::Response::Entries>(rt.run(rpc::rpc_with_timeout(conn, std::move(list))));
  EXPECT_TRUE(listed) << listed.error().message();
}

// Legacy keys leave out the nomination, so each case goes from the finished race straight to the
// step that should fail.
TEST_F(Listening, AfterTheRaceOfALegacyRequest) {
  dial_side();
  server.share();
  enum class Then { Serve, NetworkChange, OwnerFull, OwnerReleased };
  struct Case {
    const char* name;
    Then then;
    const char* error;
  } cases[] = {
      {"network change", Then::NetworkChange, "拨号期间网络变化"},
      {"64 serving tasks", Then::OwnerFull, "监听服务task超限"},
      {"owner released", Then::OwnerReleased, "监听服务所有者已取消"},
  };
  // A silent second candidate is dialled too; the race still ends with the
  // peer's connection.
  testing::ProbeSink silent(rt, "::1");
  for (const auto& c : cases) {
    // A fresh owner for each case, so that one filled or released does not affect the next.
    owner = std::make_shared<node::TaskOwner>(rt.executor());
    if (c.then == Then::OwnerFull) {
      // Fills the owner to its limit with sleepers that outlast the test, so the handler's own
      // adopt is the 65th and is refused.
      for (std::size_t i = 0; i < kMaxServingTasks; ++i)
        ASSERT_TRUE(owner->adopt(kMaxServingTasks, "closed", "full", [&] {
          return Result<TaskHandle<void>>(spawn(rt.executor(), [] () -> Task<void> { co_await sleep_for(60s); }()));
        }));
    }
    if (c.then == Then::OwnerReleased) owner->release();
    // Drops the connections of the previous case; otherwise first could return an old one.
    peer.accepted->with([](auto& v) { v.clear(); });
    // The network changes while the race dials: the peer sees the attempt
    // before it answers the handshake.
    auto changed = server.node;
    peer.on_attempt->with([&](auto& f) {
      // Resetting from inside the attempt places the change after the epoch check that follows Go
      // and before the one that follows the race. That yields the dialling message and not an
      // earlier one.
      f = c.then == Then::NetworkChange ? std::function<void()>([changed] { changed->reset_network_caches(); })
                                        : std::function<void()>();
    });
    auto k = key(false);
    auto task = start(k, offer({silent.addr()}));
    ASSERT_TRUE(ready(false)) << c.name;
    send(k, PunchMsg::Go{});
    auto conn = peer.first();
    ASSERT_TRUE(conn) << c.name;
    EXPECT_EQ(error_of(task), c.error) << c.name;
    // Removes the hook once the task is over, so it cannot fire for a later attempt.
    peer.on_attempt->with([](auto& f) { f = nullptr; });
    if (c.then == Then::NetworkChange) {
      // Looks from the peer's end: the close must carry the epoch reason, which sets a deliberate
      // close apart from a connection merely dropped.
      auto info = wait_closed(rt, conn, 5s);
      ASSERT_TRUE(info) << c.name;
      EXPECT_EQ(info->reason, kNetworkEpochChanged);
    }
  }
}

}  // namespace
}  // namespace linkrill::punch
