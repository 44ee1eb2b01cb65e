// The node over real QUIC connections on loopback.
#include "net/node/node.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/node/test_support.hpp"
#include "net/proto/frame.hpp"
#include "net/puncher/nomination.hpp"
#include "net/rpc/rpc.hpp"
#include "net/server/context.hpp"
#include "net/server/hub.hpp"

namespace linkrill::node {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using proto::Request;
using proto::Response;

std::vector<std::string> list_names(Runtime& rt, const ConnectionPtr& conn, std::string path) {
  auto listed = rpc::expect_response<Response::Entries>(rt.run(rpc::rpc_with_timeout(conn, Request::List{path})));
  std::vector<std::string> names;
  if (!listed) return {"error: " + listed.error().message()};
  for (const auto& e : listed->entries) names.push_back(e.name);
  return names;
}

void expect_closed(Runtime& rt, const ConnectionPtr& conn, std::uint64_t code, std::string_view reason) {
  auto info = wait_closed(rt, conn);
  ASSERT_TRUE(info) << "connection stayed open";
  EXPECT_TRUE(info->by_peer) << "close kind " << static_cast<int>(info->kind);
  EXPECT_EQ(info->code, code);
  EXPECT_EQ(info->reason, reason);
}

// A refusal right after the handshake can overtake the client's end of it:
// then the dial itself fails with the same code and reason.
void expect_refused(Runtime& rt, const Result<ConnectionPtr>& conn, std::uint64_t code, std::string_view reason) {
  if (!conn) {
    const std::string want = "(code " + std::to_string(code) + "): " + std::string(reason);
    EXPECT_NE(conn.error().message().find(want), std::string::npos) << conn.error().message();
    return;
  }
  expect_closed(rt, *conn, code, reason);
}

// A node takes the port it is asked to prefer where that is free (a node
// started again on its last port), and any other where it is taken.
TEST(NodeEndpoint, TakesThePreferredPortWhereItIsFree) {
  Runtime rt;
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken);
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
    const auto port = holder.local_endpoint().port();
    if (!taken) holder.close();
    NodeOptions options;
    options.preferred_port = port;
    auto n = make_node(rt, std::move(options));
    ASSERT_TRUE(n->demux_local_port());
    EXPECT_EQ(*n->demux_local_port() == port, !taken);
  }
}

TEST(Admission, RefusalsAndServingAsTheClientSeesThem) {
  Runtime rt;
  std::uint64_t now = 1'000'000;
  NodeOptions options;
  options.unix_clock = [&now] { return now; };
  options.timing.nomination = 200ms;
  ServerNode server(rt, options);
  auto client = make_node(rt);
  const std::string peer = client->identity().fingerprint;

  // Before any share configuration nothing accepts; then no window: refused.
  server.share();
  auto conn = dial(rt, *client, *server.node);
  expect_refused(rt, conn, 4, "not admitted");

  {
    // A window admits (fingerprints compare without regard to case).
    std::string upper = peer;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto window = server.node->open_admission_window(upper);
    conn = dial(rt, *client, *server.node);
    ASSERT_TRUE(conn);
    EXPECT_EQ(list_names(rt, *conn, "docs"), std::vector<std::string>{"a.txt"});
    (*conn)->close(0, "done");

    // A window that expired a moment ago admits no more and is cleared.
    now += 30'000;
    conn = dial(rt, *client, *server.node);
    expect_refused(rt, conn, 4, "not admitted");
    EXPECT_FALSE(server.node->is_admitted(peer));
  }

  auto window = server.node->open_admission_window(peer);
  // A nominating peer that sends no nomination.
  server.node->nominating_peers()->mark(peer);
  conn = dial(rt, *client, *server.node);
  ASSERT_TRUE(conn);
  expect_closed(rt, *conn, 6, "invalid session nomination");
}

TEST(Admission, NoFileServiceAndNoCertificate) {
  Runtime rt;
  ServerNode server(rt);
  auto client = make_node(rt);
  auto window = server.node->open_admission_window(client->identity().fingerprint);
  // The accept loop runs, but no context is installed yet.
  server.node->ensure_serving_task();
  auto conn = dial(rt, *client, *server.node);
  expect_refused(rt, conn, 4, "no file service");

  // The system's server settings require a client certificate; with
  // settings that let a client without one through, the admission refuses it.
  auto relaxed = *transport::server_tls_config(server.node->identity());
  auto tls = relaxed.tls->options();
  tls.require_client_certificate = false;
  relaxed.tls = *quic::TlsConfig::create(tls);
  server.node->endpoint()->set_server_config(relaxed);
  conn = dial_without_certificate(rt, *client, *server.node);
  expect_refused(rt, conn, 4, "identity missing");
}

TEST(Admission, IncomingRoutesTakeTheConnectionOrRefuseIt) {
  Runtime rt;
  ServerNode server(rt);
  server.share();
  auto client = make_node(rt);
  const std::string peer = client->identity().fingerprint;
  auto window = server.node->open_admission_window(peer);
  IncomingRoute route(1);
  server.node->incoming_routes()->with([&](RouteTable& t) { t.emplace(peer, route); });

  auto first = dial(rt, *client, *server.node);
  ASSERT_TRUE(first);
  auto handed = rt.run(route.recv());
  ASSERT_TRUE(handed && *handed);
  EXPECT_EQ(connection_fingerprint(***handed), client->identity().fingerprint);

  // Queue full, then receiver gone: both refused the same way.
  IncomingRoute full(1);
  server.node->incoming_routes()->with([&](RouteTable& t) { t.insert_or_assign(peer, full); });
  auto second = dial(rt, *client, *server.node);
  ASSERT_TRUE(second);
  auto third = dial(rt, *client, *server.node);
  ASSERT_TRUE(third);
  expect_closed(rt, *third, 6, "incoming route full");
  full.close();
  auto fourth = dial(rt, *client, *server.node);
  ASSERT_TRUE(fourth);
  expect_closed(rt, *fourth, 6, "incoming route full");
}

TEST(Admission, AtMost64InAdmissionAtOnceTheSurplusRefusedAtTheQuicLevel) {
  Runtime rt;
  NodeOptions options;
  options.timing.nomination = 20s;
  ServerNode server(rt, options);
  server.share();
  // 64 connections of a nominating peer that never nominates hold every
  // admission place.
  auto client = make_node(rt);
  auto window = server.node->open_admission_window(client->identity().fingerprint);
  server.node->nominating_peers()->mark(client->identity().fingerprint);
  std::vector<ConnectionPtr> waiting;
  for (int i = 0; i < 64; ++i) {
    auto conn = dial(rt, *client, *server.node);
    ASSERT_TRUE(conn) << i << ": " << conn.error().message();
    waiting.push_back(*conn);
  }
  // The refused attempt dials from a node of its own. An endpoint whose dial
  // was refused is not freed by the QUIC layer yet (a reference cycle), so
  // that node is kept reachable to the end of the process.
  auto refused_dialer = make_node(rt);
  auto refused = dial(rt, *refused_dialer, *server.node);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server.node->endpoint()->stats().refused, 1u);

  // One admission ends (its connection closes): the next attempt is taken.
  waiting.front()->close(0, "done");
  waiting.erase(waiting.begin());
  auto other = make_node(rt);
  auto other_window = server.node->open_admission_window(other->identity().fingerprint);
  Result<ConnectionPtr> next = fail(ErrorKind::Other, "not tried");
  for (int i = 0; i < 50 && !next; ++i) {
    rt.run(quic::testing::sleep(20ms));
    next = dial(rt, *other, *server.node);
  }
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(list_names(rt, *next, "docs"), std::vector<std::string>{"a.txt"});
  (*next)->close(0, "done");
  for (auto& c : waiting) c->close(0, "done");
  waiting.clear();
  rt.run(quic::testing::sleep(300ms));
}

TEST(Admission, ServedConnectionsHoldNoAdmissionPlaceAndArePerPeerBounded) {
  Runtime rt;
  NodeOptions options;
  options.limits.admissions = 4;
  ServerNode server(rt, options);
  server.share();
  auto greedy = make_node(rt);
  auto polite = make_node(rt);
  auto greedy_window = server.node->open_admission_window(greedy->identity().fingerprint);
  auto polite_window = server.node->open_admission_window(polite->identity().fingerprint);
  // More served connections than admission places: they are served all the same.
  std::vector<ConnectionPtr> served;
  for (std::size_t i = 0; i < NodeLimits{}.served_per_peer; ++i) {
    auto conn = dial(rt, *greedy, *server.node);
    ASSERT_TRUE(conn) << i << ": " << conn.error().message();
    EXPECT_EQ(list_names(rt, *conn, "docs"), std::vector<std::string>{"a.txt"}) << i;
    served.push_back(*conn);
  }
  // Over its share the greedy peer is refused; the other peer is not.
  expect_refused(rt, dial(rt, *greedy, *server.node), 4, "too many connections from this peer");
  auto conn = dial(rt, *polite, *server.node);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(list_names(rt, *conn, "docs"), std::vector<std::string>{"a.txt"});
  // Once the window has closed, the served connections still hold no place
  // that the other peer's dials need.
  greedy_window.release();
  auto again = dial(rt, *polite, *server.node);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(list_names(rt, *again, "docs"), std::vector<std::string>{"a.txt"});
  // A connection that ends gives its place back.
  served.front()->close(0, "done");
  auto back = server.node->open_admission_window(greedy->identity().fingerprint);
  Result<ConnectionPtr> next = fail(ErrorKind::Other, "not tried");
  for (int i = 0; i < 50; ++i) {
    rt.run(quic::testing::sleep(20ms));
    next = dial(rt, *greedy, *server.node);
    if (next && list_names(rt, *next, "docs") == std::vector<std::string>{"a.txt"}) break;
  }
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(list_names(rt, *next, "docs"), std::vector<std::string>{"a.txt"});
  for (auto& c : served) c->close(0, "done");
  (*next)->close(0, "done");
  (*conn)->close(0, "done");
  (*again)->close(0, "done");
  rt.run(quic::testing::sleep(300ms));
}

TEST(Admission, SeventyStreamsOnOneConnection64ServedAtOnce) {
  Runtime rt;
  ServerNode server(rt);
  server.share();
  // The server counts the polls it has taken up; none ends before the test stores a signal for the
  // client, so no more than 64 can be taken up before then.
  auto taken = std::make_shared<std::atomic<int>>(0);
  auto hooks = std::make_shared<server::ServeTestHooks>();
  hooks->on_request = [taken](const Request& req) {
    if (req.is<Request::PollReliable>()) ++*taken;
  };
  server.node->file_service()->test_hooks = hooks;
  auto client = make_node(rt);
  auto window = server.node->open_admission_window(client->identity().fingerprint);
  auto conn = dial(rt, *client, *server.node);
  ASSERT_TRUE(conn);
  // A subscribed client is online: signals can be stored for it.
  auto subscribed = rt.run(rpc::rpc_with_timeout(*conn, Request::Subscribe{}));
  ASSERT_TRUE(subscribed) << subscribed.error().message();
  // 70 long polls: 64 are served together, 6 wait for a place.
  auto calls = rt.run([](ConnectionPtr c) -> Task<std::vector<TaskHandle<Response>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle<Response>> out;
    for (int i = 0; i < 70; ++i)
      out.push_back(spawn(ex, rpc::rpc_with_timeout(c, Request::PollReliable{proto::kMaxPollWaitMs})));
    co_return out;
  }(*conn));
  for (int i = 0; i < 1000 && taken->load() < 64; ++i) rt.run(quic::testing::sleep(10ms));
  const int before_wake = taken->load();
  EXPECT_EQ(before_wake, 64);

  // A signal for the client ends every poll: the 64 waiting, then the 6 that get a place.
  auto& mailboxes = *server.node->file_service()->signaling_hub->reliable_mailboxes;
  auto stored = mailboxes.store_signal("sender", {client->identity().fingerprint, "wake", {1}, 60'000});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, proto::SendStatus::Accepted);
  auto answers = rt.run([](std::vector<TaskHandle<Response>> calls) -> Task<std::vector<Response>> {
    std::vector<Response> out;
    for (auto& h : calls) {
      auto r = co_await h.join();
      if (r) out.push_back(*r);
    }
    co_return out;
  }(std::move(calls)));
  EXPECT_EQ(taken->load(), 70);
  ASSERT_EQ(answers.size(), 70u);
  for (const auto& a : answers) {
    auto* page = a.get<Response::ReliableSignals>();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->signals.size(), 1u);
  }
}

TEST(ShareConfig, ASecondConfigurationLeavesARunningDownloadAlone) {
  Runtime rt;
  ServerNode server(rt);
  const std::string big(4'000'000, 'b');
  server.tree.file("docs/big.bin", big);
  server.share();
  auto client = make_node(rt);
  auto window = server.node->open_admission_window(client->identity().fingerprint);
  auto old_conn = *dial(rt, *client, *server.node);

  auto stream = rt.run(old_conn->open_bi());
  ASSERT_TRUE(stream);
  Request read = Request::Read{"docs/big.bin", 0, std::nullopt};
  ASSERT_TRUE(rt.run(proto::send_frame_timed(*stream->send, read)));
  auto head = rt.run(proto::read_response_timed(*stream->recv));
  ASSERT_TRUE(head && head->is<Response::ReadLength>());
  std::vector<std::uint8_t> got(big.size());
  ASSERT_TRUE(rt.run(stream->recv->read_exact(std::span(got).first(1000))));

  const std::string other = server.tree.dir("other");
  server.tree.file("other/new.txt", "n");
  server.node->apply_share_config({{"other", other}}, {}, std::nullopt);

  ASSERT_TRUE(rt.run(stream->recv->read_exact(std::span(got).subspan(1000))));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
  auto digest = rt.run(proto::read_response_timed(*stream->recv));
  EXPECT_TRUE(digest && digest->is<Response::ReadDigest>());
  // The old connection keeps its shares; a new one sees the new ones.
  EXPECT_EQ(list_names(rt, old_conn, "docs").size(), 2u);
  auto new_conn = *dial(rt, *client, *server.node);
  EXPECT_EQ(list_names(rt, new_conn, "other"), std::vector<std::string>{"new.txt"});
  EXPECT_NE(list_names(rt, new_conn, "docs"), list_names(rt, old_conn, "docs"));
}

TEST(PeerNode, DroppingTheNodeClosesItsConnections) {
  Runtime rt;
  auto server = std::make_unique<ServerNode>(rt);
  server->share();
  auto client = make_node(rt);
  auto window = server->node->open_admission_window(client->identity().fingerprint);
  auto conn = *dial(rt, *client, *server->node);
  EXPECT_EQ(list_names(rt, conn, "docs"), std::vector<std::string>{"a.txt"});
  window.release();
  server.reset();
  expect_closed(rt, conn, 6, "node owner dropped");
  conn.reset();
  rt.run(quic::testing::sleep(300ms));
}

TEST(PeerNode, AdmissionWindowLifetimes) {
  Runtime rt;
  std::uint64_t now = 5'000;
  NodeOptions options;
  options.unix_clock = [&now] { return now; };
  auto node = make_node(rt, options);
  const std::string peer(64, 'a');

  auto first = node->open_admission_window(peer);
  auto second = node->open_admission_window(peer);
  first.release();
  EXPECT_TRUE(node->is_admitted(peer));
  second.release();
  EXPECT_FALSE(node->is_admitted(peer));

  // A release whose other attempts have all expired removes the peer at once.
  auto old = node->open_admission_window(peer);
  now += 10'000;
  auto fresh = node->open_admission_window(peer);
  now += 25'000;  // `old` expired, `fresh` not yet
  { AdmissionWindow moved = std::move(old); }
  EXPECT_TRUE(node->is_admitted(peer));
  now += 10'000;
  fresh.release();
  EXPECT_FALSE(node->is_admitted(peer));
}

TEST(PeerNode, NetworkChangeEmptiesTheCachesAndRaisesTheEpoch) {
  Runtime rt;
  auto node = make_node(rt);
  EXPECT_EQ(node->current_network_epoch(), 1u);
  std::array<std::uint8_t, 16> session{};
  auto ticket = puncher::issue_nomination_ticket(node->nomination_tickets(), "peer", session, 1, 1, 0, unix_now_ms());
  ASSERT_TRUE(ticket);
  SocketAddr mapped(asio::ip::make_address("203.0.113.7"), 4000);
  node->confirmed_mapping_slot()->set({mapped, 1, std::chrono::steady_clock::now() + 1h});
  node->peer_address_cache().with([&](auto& c) { c["x"] = {{mapped}, {}}; });
  EXPECT_EQ(node->confirmed_mapping(), mapped);
  auto punch = punch_session::register_punch_session(node->punch_sessions(),
                                                     punch_session::PunchSessionKey::legacy("peer", 2));
  ASSERT_TRUE(punch);

  std::vector<SocketAddr> many(70, mapped);
  EXPECT_EQ(node->set_stun_servers(many), 2u);
  EXPECT_EQ(node->stun_servers().size(), 64u);
  EXPECT_EQ(node->nomination_tickets()->size(), 0u);
  EXPECT_EQ(node->punch_sessions()->size(), 0u);
  EXPECT_TRUE(punch->inbox().is_closed());
  EXPECT_FALSE(node->confirmed_mapping());
  EXPECT_TRUE(node->peer_address_cache().with([](auto& c) { return c.empty(); }));
  EXPECT_EQ(node->set_stun_servers({}), 3u);
  EXPECT_TRUE(node->stun_servers().empty());

  // A confirmation of the current epoch counts until a change.
  node->confirmed_mapping_slot()->set({mapped, 3, std::chrono::steady_clock::now() + 1h});
  EXPECT_EQ(node->confirmed_mapping(), mapped);
  EXPECT_EQ(node->reset_network_caches(), 4u);
  EXPECT_FALSE(node->confirmed_mapping());

  node->set_mapping_confirm_servers(std::vector<SocketAddr>(10, mapped));
  EXPECT_EQ(node->mapping_confirm_servers().size(), 8u);
}

TEST(PeerNode, OwnedTasksAreBounded) {
  Runtime rt;
  auto node = make_node(rt);
  auto gate = std::make_shared<Notify>();
  auto waiter = [](std::shared_ptr<Notify> g) -> Task<void> { (void)co_await g->wait(); };
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(node->spawn_owned_task(waiter(gate))) << i;
  auto refused = node->spawn_owned_task(waiter(gate));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "节点owned task超限");
  gate->notify_one();
  bool taken = false;
  for (int i = 0; i < 100 && !taken; ++i) {
    rt.run(quic::testing::sleep(10ms));
    taken = node->spawn_owned_task(waiter(gate)).has_value();
  }
  EXPECT_TRUE(taken);
  node.reset();  // aborts the rest; let them end before the runtime does
  rt.run(quic::testing::sleep(50ms));
}

TEST(PeerNode, ALinkRegistrationTakesItsSessionsAndEntryAndTheNodeAbortsDispatchers) {
  Runtime rt;
  auto node = make_node(rt);
  auto gate = std::make_shared<Notify>();
  auto waiter = [](std::shared_ptr<Notify> g) -> Task<void> { (void)co_await g->wait(); };
  auto requests = punch_session::new_punch_request_queue();
  auto add_link = [&](std::uint64_t id) {
    node->signaling_links()->with([&](LinkTable& t) {
      t[id] = LinkEntry{nullptr, linkrill::spawn(rt.executor(), waiter(gate)), requests, true};
    });
  };
  add_link(2);
  add_link(4);
  auto mine = punch_session::register_punch_session(node->punch_sessions(),
                                                    punch_session::PunchSessionKey::legacy("peer", 2));
  auto other = punch_session::register_punch_session(node->punch_sessions(),
                                                     punch_session::PunchSessionKey::legacy("peer", 4));
  ASSERT_TRUE(mine && other);
  auto dispatcher = node->signaling_links()->with([](LinkTable& t) { return t.at(2).dispatcher; });

  std::optional<LinkRegistration> reg(std::in_place, std::weak_ptr(node->signaling_links()), node->punch_sessions(), 2);
  reg.reset();
  EXPECT_TRUE(mine->inbox().is_closed());
  EXPECT_FALSE(other->inbox().is_closed());
  EXPECT_EQ(node->punch_sessions()->size(), 1u);
  EXPECT_EQ(node->signaling_links()->with([](LinkTable& t) { return t.size(); }), 1u);
  EXPECT_TRUE(requests.is_closed());
  rt.run(quic::testing::sleep(20ms));
  EXPECT_FALSE(dispatcher.is_finished());  // let go, not aborted

  // The node's release aborts the dispatchers it still lists; a registration
  // that outlives the table still removes its sessions.
  auto left = node->signaling_links()->with([](LinkTable& t) { return t.at(4).dispatcher; });
  LinkRegistration late(std::weak_ptr(node->signaling_links()), node->punch_sessions(), 4);
  auto sessions = node->punch_sessions();
  node.reset();
  for (int i = 0; i < 100 && !left.is_finished(); ++i) rt.run(quic::testing::sleep(10ms));
  EXPECT_TRUE(left.is_finished());
  late.release();
  EXPECT_EQ(sessions->size(), 0u);
  dispatcher.abort();
  rt.run(quic::testing::sleep(50ms));
}

TEST(NominatingPeers, AFullSetForgetsThePeerMarkedLongestAgo) {
  NominatingPeers peers(3);
  for (const char* p : {"a", "b", "c"}) peers.mark(p);
  peers.mark("A");  // already present, in another case: marked again, now the newest
  peers.mark("d");  // b goes
  EXPECT_EQ(peers.size(), 3u);
  for (const char* p : {"a", "c", "d"}) EXPECT_TRUE(peers.contains(p)) << p;
  EXPECT_FALSE(peers.contains("b"));
  // Throwaway identities never lock a genuine newcomer out.
  for (int i = 0; i < 1'000; ++i) peers.mark("throwaway-" + std::to_string(i));
  peers.mark("genuine");
  EXPECT_TRUE(peers.contains("genuine"));
  EXPECT_EQ(peers.size(), 3u);
}

}  // namespace
}  // namespace linkrill::node
