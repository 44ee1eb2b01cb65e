/*
 * Runs the reliable send and acknowledgement calls on HTTPS links against a loopback relay, and
 * once on a QUIC link. The fixture owns the relay and two identities, `a` for the sender and `b`
 * for the recipient. A client has to register before it can send or acknowledge, so a test
 * registers first unless the refusal is its subject. Polls and unregistrations bypass the
 * functions under test and go to the relay as typed requests. Refusals are told apart by their
 * text, which shows whether the budget check, the client or the relay's reply ended the call.
 */
#include "net/signaling/reliable.hpp"

#include "net/common/hash.hpp"

#include "net/signaling/test_support.hpp"
#include "tests/support/relay/relay.hpp"

namespace linkrill::signaling {
namespace {

using namespace std::chrono_literals;
namespace hcc = https_control_client;
using linkrill::testing::RelayServer;
using R = hcc::HttpsControlRequest;

// Each call signs over a new random 16-byte value, so two envelopes with the same arguments still
// differ. The time passed for signing lies 30 s ahead of now, which leaves ample room for one
// test.
proto::Bytes envelope_for(const transport::NodeIdentity& from, const std::string& to, std::size_t payload = 32) {
  std::vector<std::uint8_t> bytes(payload, 0x42);
  auto c = proto::sign_control(from, to, linkrill::random_array<16>(), 0, bytes, *hcc::unix_millis_now() + 30'000);
  EXPECT_TRUE(c) << c.error().message();
  return *proto::encode_control(*c);
}

class HttpsReliableTest : public testing::SignalingTest {
 protected:
  std::unique_ptr<RelayServer> relay = *RelayServer::start(rt.executor());
  transport::NodeIdentity a = *transport::generate_identity();
  transport::NodeIdentity b = *transport::generate_identity();

  // The relay was started on the executor of `rt`, a member of the base class, so it is ended here
  // while that runtime still exists.
  ~HttpsReliableTest() override { relay.reset(); }

  // The client comes back unregistered, so each test decides when https_register runs.
  HttpsLink link_of(const transport::NodeIdentity& id, std::uint64_t n) {
    return HttpsLink(hcc::HttpsControlClient::create(rt.executor(), relay->address(), relay->fingerprint(), id), n);
  }
  Result<proto::Response> request(const HttpsLink& l, R req) {
    return rt.run(hcc::https_typed_request(l.client, std::move(req), 5s));
  }
};

TEST_F(HttpsReliableTest, DeliverPollAcknowledge) {
  auto la = link_of(a, 1);
  auto lb = link_of(b, 3);
  ASSERT_TRUE(rt.run(hcc::https_register(la.client)));
  ASSERT_TRUE(rt.run(hcc::https_register(lb.client)));

  const auto envelope = envelope_for(a, b.fingerprint);
  auto sent = rt.run(reliable_send_https(la, envelope, b.fingerprint, "msg-1", 10'000));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, proto::SendStatus::Accepted);

  auto polled = request(lb, {R::Poll{1'000}});
  ASSERT_TRUE(polled) << polled.error().message();
  auto* signals = polled->get<proto::Response::ReliableSignals>();
  ASSERT_TRUE(signals);
  ASSERT_EQ(signals->signals.size(), 1u);
  EXPECT_EQ(signals->signals[0].id, "msg-1");
  EXPECT_EQ(signals->signals[0].from, a.fingerprint);
  EXPECT_EQ(signals->signals[0].payload, envelope);

  auto acked = rt.run(reliable_ack_https(lb, {"msg-1"}));
  ASSERT_TRUE(acked) << acked.error().message();
  // After the acknowledgement the poll must still answer with a signal list, now an empty one, and
  // not with another kind of response.
  auto again = request(lb, {R::Poll{0}});
  ASSERT_TRUE(again && again->get<proto::Response::ReliableSignals>());
  EXPECT_TRUE(again->get<proto::Response::ReliableSignals>()->signals.empty());

  // Sent as a raw request, this removes the lease at the relay while the client goes on counting
  // itself as registered. The next acknowledgement therefore passes the local check and reaches
  // the relay.
  ASSERT_TRUE(request(lb, {R::Unregister{lb.client->lease_owner()}}));
  EXPECT_FALSE(relay->has_lease(b.fingerprint));
  // With its lease gone at the relay, B's next acknowledgement is refused there.
  auto refused = rt.run(reliable_ack_https(lb, {"msg-1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTextUnexpectedHttpsAck);
  // A recipient without a lease is reported offline.
  auto offline = rt.run(reliable_send_https(la, envelope_for(a, b.fingerprint), b.fingerprint, "msg-2", 10'000));
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(*offline, proto::SendStatus::RecipientOffline);
}

TEST_F(HttpsReliableTest, RefusedBeforeAnyExchange) {
  auto la = link_of(a, 1);
  // Not registered yet.
  for (auto r : {rt.run(reliable_send_https(la, envelope_for(a, b.fingerprint), b.fingerprint, "m", 1'000)).error(),
                 rt.run(reliable_ack_https(la, {"m"})).error()})
    EXPECT_EQ(r.message(), hcc::kTextNotRegistered);
  ASSERT_TRUE(rt.run(hcc::https_register(la.client)));
  const auto before = relay->connections();
  // One byte over the budget of 8,192. The connection count taken just before must not move, which
  // shows that the envelope was refused without dialling the relay.
  auto big = rt.run(reliable_send_https(la, proto::Bytes(8'193, 1), b.fingerprint, "m", 1'000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), kTextEnvelopeOverBudget);
  EXPECT_EQ(relay->connections(), before);
  // 8,192 bytes pass the carrier budget and meet the request bounds next.
  auto at_budget = rt.run(reliable_send_https(la, proto::Bytes(8'192, 1), b.fingerprint, "m", 1'000));
  ASSERT_FALSE(at_budget);
  // Just the budget text is ruled out here; the exact error of the later check is left open.
  EXPECT_NE(at_budget.error().message(), kTextEnvelopeOverBudget);

  // The relay refusing the sender's Deliver is an unexpected reply.
  ASSERT_TRUE(request(la, {R::Unregister{la.client->lease_owner()}}));
  auto refused = rt.run(reliable_send_https(la, envelope_for(a, b.fingerprint), b.fingerprint, "m", 1'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTextUnexpectedHttpsSend);
}

TEST_F(HttpsReliableTest, QuicLinkHasNoCarrierBudget) {
  auto server = make_server();
  auto node = make_node();
  auto link = connect(node, server->target(), server->fingerprint(), std::nullopt);
  ASSERT_TRUE(link) << link.error().message();
  auto sent = rt.run(reliable_send_https(*link, proto::Bytes(8'193, 1), b.fingerprint, "m", 1'000));
  // The send may succeed or fail for another reason; the one outcome excluded is the budget error
  // that the same 8,193 bytes get on a relay link.
  if (!sent) {
    EXPECT_NE(sent.error().message(), kTextEnvelopeOverBudget);
  }
  // The acknowledgement has to succeed on this link whatever became of the send above.
  auto acked = rt.run(reliable_ack_https(*link, {"m"}));
  EXPECT_TRUE(acked) << acked.error().message();
}

}  // namespace
}  // namespace linkrill::signaling
