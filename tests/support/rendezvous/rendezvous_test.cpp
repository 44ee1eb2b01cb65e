// The test rendezvous server against two nodes connected over real QUIC:
// registry, legacy and reliable relay, directory answers and fault knobs.
#include "tests/support/rendezvous/rendezvous.hpp"

#include "net/proto/frame.hpp"
#include "net/signaling/test_support.hpp"

#include <thread>

namespace linkrill::testing {
namespace {

using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using signaling::QuicLink;

// Fixture for tests in which a server relays between two nodes. The nodes are members and the
// server and links are locals of each test body, so the links and the server are destroyed before
// the nodes.
class Rendezvous : public signaling::testing::SignalingTest {
 protected:
  signaling::testing::TestNode a = make_node();
  signaling::testing::TestNode b = make_node();

  // Returns only once the server's registry lists the node. A finished connect alone does not show
  // that, and a send made too early could be answered as if the node were offline. A failed
  // connect is recorded and yields an empty link.
  QuicLink join(RendezvousServer& server, const signaling::testing::TestNode& node) {
    auto link = connect(node, server.target(), server.fingerprint(), std::nullopt);
    EXPECT_TRUE(link) << link.error().message();
    EXPECT_TRUE(rt.run(server.wait_for_node(node.identity.fingerprint)));
    return link ? *link : QuicLink{};
  }
  // Blocks the test thread for one request and its answer. A Response::Error from the server is
  // still a successful round trip and is returned for comparison; only a failed exchange records a
  // test failure and gives a default Response.
  Response call(const QuicLink& link, Request req) {
    auto r = rt.run(proto::rpc_round_trip(*link.connection, std::move(req), proto::FrameDeadlines{2s, 2s}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Response{};
  }
};

TEST_F(Rendezvous, RegistryAndLegacyRelay) {
  auto server = make_server();
  QuicLink la = join(*server, a);
  const std::string fb = b.identity.fingerprint;
  // b is not connected yet: the signal waits for b's poll.
  EXPECT_EQ(call(la, Request::SignalSend{fb, {1}}), Response(Response::Delivered{false}));
  EXPECT_EQ(call(la, Request::LookupNode{fb}), Response(Response::OnlineNode{std::nullopt}));
  QuicLink lb = join(*server, b);
  auto polled = call(lb, Request::PollSignals{0});
  ASSERT_TRUE(polled.is<Response::Signals>());
  // The request named only the recipient and the payload, so the sender's fingerprint here was
  // filled in by the server.
  EXPECT_EQ(polled.get<Response::Signals>()->signals,
            (std::vector<proto::SignalMsg>{{a.identity.fingerprint, {1}}}));
  // Connected: pushed at once.
  EXPECT_EQ(call(la, Request::SignalSend{fb, {2}}), Response(Response::Delivered{true}));
  auto pushed = signaling::pop_legacy_signal(lb);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->payload, proto::Bytes{2});
  // The knob covers a single push, so it is used up by the next send. With its push lost, a legacy
  // send reports false even though b is connected.
  server->drop_next_pushes(1);
  EXPECT_EQ(call(la, Request::SignalSend{fb, {3}}), Response(Response::Delivered{false}));
  // One byte over the limit: 65,536 + 1 = 65,537. The error text is compared exactly, both numbers
  // included.
  EXPECT_EQ(call(la, Request::SignalSend{fb, proto::Bytes(65'537)}),
            Response(Response::Error{"信令过大: 65537 > 65536"}));

  const std::string observed_b = "127.0.0.1:" + std::to_string(b.port());
  EXPECT_EQ(call(la, Request::LookupNode{fb}), Response(Response::OnlineNode{proto::OnlineNode{fb, observed_b}}));
  auto online = call(la, Request::ListOnline{});
  ASSERT_TRUE(online.is<Response::OnlineNodes>());
  // The asking node is listed too, so a and b make two. Only the count is checked, which leaves
  // the order of the list open.
  EXPECT_EQ(online.get<Response::OnlineNodes>()->nodes.size(), 2u);
}

TEST_F(Rendezvous, ReliableSignalsArePushedToSubscribers) {
  RendezvousOptions o;
  o.push_deadline = 10s;  // a loaded machine must not turn a push into a poll
  auto server = make_server(o);
  QuicLink la = join(*server, a);
  QuicLink lb = join(*server, b);
  const std::string fb = b.identity.fingerprint;
  Request::V2SignalSend send{fb, "s1", {7}, 30'000};
  // A connection is not enough for a reliable send: b has joined but not subscribed, so it counts
  // as offline.
  EXPECT_EQ(call(la, send), Response(Response::SendStatus{proto::SendStatus::RecipientOffline}));
  EXPECT_EQ(call(lb, Request::Subscribe{}), Response(Response::Subscribed{}));
  // The same request with the same id "s1" is accepted now, so the refused attempt does not make
  // it a duplicate.
  EXPECT_EQ(call(la, send), Response(Response::SendStatus{proto::SendStatus::Accepted}));
  auto got = lb.reliable->take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, a.identity.fingerprint);
  // Acknowledged by the push, so a poll finds nothing once the receiver's
  // acknowledgement has reached the server; a dropped push waits for the poll.
  Response after_ack = call(lb, Request::PollReliable{0});
  // Retries up to 100 times with 20 ms between polls, about 2 s of sleeping, and stops at the
  // first empty answer.
  for (int i = 0; i < 100 && !(after_ack == Response(Response::ReliableSignals{})); ++i) {
    std::this_thread::sleep_for(20ms);
    after_ack = call(lb, Request::PollReliable{0});
  }
  EXPECT_EQ(after_ack, Response(Response::ReliableSignals{}));
  server->drop_next_pushes(1);
  send.id = "s2";
  // Accepted does not depend on the push getting through, unlike the legacy Delivered flag: the
  // signal stays in the mailbox for the poll below.
  EXPECT_EQ(call(la, send), Response(Response::SendStatus{proto::SendStatus::Accepted}));
  // take_all emptied this queue earlier, so a size of 0 shows that "s2" was not pushed.
  EXPECT_EQ(lb.reliable->size(), 0u);
  auto polled = call(lb, Request::PollReliable{0});
  ASSERT_TRUE(polled.is<Response::ReliableSignals>());
  ASSERT_EQ(polled.get<Response::ReliableSignals>()->signals.size(), 1u);
  EXPECT_EQ(polled.get<Response::ReliableSignals>()->signals[0].id, "s2");
}

TEST_F(Rendezvous, DirectoryAnswersAndFaultKnobs) {
  RendezvousOptions o;
  o.reliable = false;
  o.directory = proto::SignalDirectoryInfo{"cluster-1", 3, true};
  auto server = make_server(o);
  QuicLink la = join(*server, a);
  EXPECT_EQ(call(la, Request::GetCapabilities{}), Response(Response::Capabilities{{1, false, false}}));
  EXPECT_EQ(call(la, Request::GetDirectoryInfo{}), Response(Response::DirectoryInfo{{"cluster-1", 3, true}}));
  server->answer_error(Request::GetDirectoryInfo::index, "no directory");
  EXPECT_EQ(call(la, Request::GetDirectoryInfo{}), Response(Response::Error{"no directory"}));
  server->answer_nothing(Request::GetCapabilities::index);
  // Calls the round trip directly because call() would record the expected timeout as a failure,
  // and with shorter deadlines so the silence costs little time.
  auto silent = rt.run(proto::rpc_round_trip(*la.connection, Request::GetCapabilities{}, proto::FrameDeadlines{1s, 200ms}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "控制帧读取超时");
  // Lifts the silence set above; otherwise the last request would time out too. The same
  // connection is used again, so a request left unanswered does not end it.
  server->answer_normally(Request::GetCapabilities::index);
  server->set_capabilities(proto::kFileServiceCapabilities);
  EXPECT_EQ(call(la, Request::GetCapabilities{}), Response(Response::Capabilities{{2, true, true}}));
}

}  // namespace
}  // namespace linkrill::testing
