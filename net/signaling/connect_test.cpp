// Connecting to test rendezvous servers by fingerprint over real QUIC on
// loopback, from a node endpoint on its own demultiplexed socket.
#include "net/signaling/connect.hpp"

#include <algorithm>
#include <cctype>

#include "net/signaling/test_support.hpp"
#include "net/transport/test_support.hpp"
#include "net/transport/tofu.hpp"

namespace linkrill::signaling {
namespace {

using namespace std::chrono_literals;
using testing::SignalingTest;
using transport::testing::ScratchDir;

// The `unsigned char` parameter matters: `std::toupper` is undefined for a negative `char`.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A resolver that names the given addresses for any host.
transport::HostResolver names(std::vector<quic::SocketAddr> addrs) {
  return [addrs](const std::string&, const std::string&) -> Result<std::vector<quic::SocketAddr>> { return addrs; };
}

class Connect : public SignalingTest {};

// The pin goes in upper case, yet the link must report the server's own spelling of the
// fingerprint, so matching ignores letter case and the link's id comes from the certificate, not
// from the pin.
TEST_F(Connect, UpperCasePinMatchesAndTheLinkSharesTheNodePort) {
  auto node = make_node();
  auto server = make_server();
  auto link = connect(node, server->target(), upper(server->fingerprint()), std::nullopt);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->server_node_id, server->fingerprint());
  EXPECT_EQ(link->server_addr, server->address());
  ASSERT_TRUE(link->local_port);
  EXPECT_EQ(*link->local_port, node.port());
  // The client may finish connecting before the server has listed the node, so the list is read
  // only after this wait.
  ASSERT_TRUE(rt.run(server->wait_for_node(node.identity.fingerprint)));
  // The server sees the node's own UDP port: the link runs over the node's socket.
  auto online = server->online_nodes();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].observed, "127.0.0.1:" + std::to_string(node.port()));
}

// The first connect has nothing to compare with and stores what it sees; the second is held to
// that entry. The last part shows that a stored fingerprint is enforced, not replaced, when a
// different server answers.
TEST_F(Connect, FirstContactIsTrustedAndThenExpected) {
  ScratchDir dir;
  const auto store = dir / "tofu.txt";
  auto node = make_node();
  auto server = make_server();
  auto first = connect(node, server->target(), std::nullopt, store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*transport::tofu_lookup(store, server->target()), server->fingerprint());
  auto again = connect(node, server->target(), std::nullopt, store);
  ASSERT_TRUE(again) << again.error().message();
  // Still one entry: the second contact matched the stored one and added nothing.
  EXPECT_EQ(transport::load_tofu_store(store)->size(), 1u);

  // Another server now answers at a target whose fingerprint is stored.
  auto other = make_server();
  // Files the first server's fingerprint under the second server's target, which makes the second
  // look like a changed server.
  ASSERT_TRUE(transport::commit_tofu_store(store, other->target(), server->fingerprint()));
  auto refused = connect(node, other->target(), std::nullopt, store);
  ASSERT_FALSE(refused);
  // A mismatch is noted without its address, so the whole text is the prefix plus one fixed
  // phrase.
  EXPECT_EQ(refused.error().message(), "所有共享endpoint候选失败: fingerprint mismatch");
  // The close travels over the network, so the server may learn of it after the client's connect
  // has already returned.
  auto closed = rt.run(other->wait_for_closed(1));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ((*closed)[0].fingerprint, node.identity.fingerprint);
  EXPECT_EQ((*closed)[0].info.kind, quic::CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ((*closed)[0].info.code, 0u);
  EXPECT_EQ((*closed)[0].info.reason, "cancelled candidate");
}

// A mismatch must cost only its own address. The wrong server comes first, so reaching the right
// one proves that the loop went on.
TEST_F(Connect, WrongCertificateAtTheFirstAddressRightOneAtTheSecond) {
  auto node = make_node();
  auto wrong = make_server();
  auto right = make_server();
  ConnectOptions o;
  o.resolver = names({wrong->address(), right->address()});
  auto link = connect(node, "rendezvous.test:7000", right->fingerprint(), std::nullopt, o);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->server_addr, right->address());
  auto closed = rt.run(wrong->wait_for_closed(1));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ((*closed)[0].info.reason, "cancelled candidate");
  // The refused candidate was closed, but the accepted one must stay open while `link` holds it.
  EXPECT_TRUE(right->closed_connections().empty());
}

// Addresses are dialled one after the other, each with a handshake limit of its own, so the total
// wait grows with their number.
TEST_F(Connect, SilentCandidatesEachCostTheHandshakeLimit) {
  auto node = make_node();
  // Bound but never answering.
  asio::io_context io;
  // Port 0 lets the system pick a free port. Keeping the socket bound means packets are taken in
  // silently, so the dial has to run into its time limit.
  asio::ip::udp::socket a(io, quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket b(io, quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ConnectOptions o;
  o.handshake_limit = 200ms;
  o.resolver = names({a.local_endpoint(), b.local_endpoint()});
  const auto started = std::chrono::steady_clock::now();
  auto link = connect(node, "rendezvous.test:7000", std::nullopt, std::nullopt, o);
  // Two addresses at 200 ms each give at least 400 ms; dialling them side by side would finish in
  // about half that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  ASSERT_FALSE(link);
  const std::string m = link.error().message();
  EXPECT_TRUE(m.starts_with("所有共享endpoint候选失败: 127.0.0.1:")) << m;
  // Notes are joined with "; ", so two failures leave exactly one semicolon.
  EXPECT_EQ(std::count(m.begin(), m.end(), ';'), 1) << m;
  EXPECT_NE(m.find(std::to_string(b.local_endpoint().port())), std::string::npos) << m;
}

// Both failures come from the steps before the dialling loop: a target that does not resolve, and
// a store that cannot be parsed. The server must therefore see no connection at all, neither open
// nor closed.
TEST_F(Connect, FailuresBeforeAnyDial) {
  ScratchDir dir;
  auto node = make_node();
  auto server = make_server();
  auto unresolvable = connect(node, "no-port-here", std::nullopt, std::nullopt);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().text(), "解析服务器地址 no-port-here 失败");
  transport::testing::write_text(dir / "bad.txt", "one-field-only\n");
  auto corrupt = connect(node, server->target(), std::nullopt, dir / "bad.txt");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(server->closed_connections().empty());
  EXPECT_TRUE(server->online_nodes().empty());
}

}  // namespace
}  // namespace linkrill::signaling
