// The system's QUIC and TLS settings against real handshakes on loopback,
// and the resolution of host:port texts.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/quic/test_support.hpp"
#include "net/transport/endpoint_setup.hpp"
#include "net/transport/quic_config.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quic::testing::KeyType;
using quic::testing::make_cert;
using quic::testing::TestCert;

// The fingerprint is taken from the same certificate, so the two agree; whether the key fits is up
// to the caller.
NodeIdentity identity_of(const TestCert& c) { return NodeIdentity{identity_fingerprint(c.certificate), c.certificate, c.key}; }

// The flag is process-wide and stays set, so the first half holds only if nothing in this process
// has switched to BBR before, and tests that run later in the same process build their settings
// with BBR.
TEST(TransportConfig, SharedParametersAndTheCongestionSwitch) {
  auto before = transport_config();
  EXPECT_EQ(before.keep_alive_interval, 15s);
  EXPECT_EQ(before.max_idle_timeout, 30000ms);
  // transport_config() leaves this and the next four values alone, so they pin the transport's
  // defaults: a change there fails here.
  EXPECT_EQ(before.max_concurrent_bidi_streams, 100u);
  EXPECT_EQ(before.max_concurrent_uni_streams, 100u);
  EXPECT_EQ(before.stream_receive_window, 1'250'000u);
  EXPECT_EQ(before.send_window, 10'000'000u);
  EXPECT_EQ(before.initial_rtt, 333ms);
  EXPECT_EQ(before.congestion, quic::CongestionControl::Cubic);

  set_bbr_congestion(true);
  auto after = transport_config();
  EXPECT_EQ(after.congestion, quic::CongestionControl::Bbr);
  EXPECT_EQ(after.initial_congestion_window, 240'000u);
  set_bbr_congestion(false);  // never cleared once set
  EXPECT_EQ(transport_config().congestion, quic::CongestionControl::Bbr);
  EXPECT_EQ(before.congestion, quic::CongestionControl::Cubic);  // built earlier, unchanged
}

TEST(TlsConfig, VerifierNamesAndRefusedIdentities) {
  EXPECT_EQ(AcceptAll().name(), "AcceptAll");
  EXPECT_EQ(AcceptAnyClient().name(), "AcceptAnyClient");
  auto a = make_cert(), b = make_cert();
  // The fingerprint fits the certificate and only the key is foreign, so the refusal can come from
  // nothing but the key check.
  NodeIdentity mismatched{identity_fingerprint(a.certificate), a.certificate, b.key};
  auto client = client_tls_config_with_cert(mismatched);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "客户端证书配置非法");
  auto server = server_tls_config(mismatched);
  ASSERT_FALSE(server);
  // The server error wraps the underlying one, so its own text and the presence of a cause are
  // checked apart.
  EXPECT_EQ(server.error().text(), "构建服务端 TLS 配置失败");
  EXPECT_NE(server.error().cause(), nullptr);
}

// One client configuration against one server configuration.
struct HandshakeCase {
  // The configurations are functions, so each is built only when its case runs. For a case that
  // must not connect, server_certificate stays empty and is not compared.
  const char* name;
  std::function<quic::ClientConfig()> client;
  std::function<quic::ServerConfig()> server;
  bool connects;
  quic::Der server_certificate;
};

// Builds a client by hand for what the production helpers don't offer: another ALPN list, or a key
// that is not the certificate's. The latter needs skip_key_check, so that the mismatch gets past
// the construction and is met in the handshake.
quic::ClientConfig client_with(const TestCert& c, std::vector<std::string> alpn, bool skip_key_check = false,
                               const quic::Der* other_key = nullptr) {
  quic::TlsConfig::Options o;
  o.alpn = std::move(alpn);
  o.verifier = std::make_shared<AcceptAll>();
  o.certificate_chain = {c.certificate};
  o.private_key = other_key ? *other_key : c.key;
  o.skip_key_check = skip_key_check;
  auto tls = quic::TlsConfig::create(o);
  EXPECT_TRUE(tls);
  return quic::ClientConfig(*tls, transport_config());
}

// The server counterpart, used with an empty ALPN list. It still asks for a client certificate,
// and the client in that case presents a valid one, which leaves the missing ALPN as the reason
// for the failure.
quic::ServerConfig server_with_alpn(const TestCert& c, std::vector<std::string> alpn) {
  quic::TlsConfig::Options o;
  o.side = quic::TlsConfig::Side::Server;
  o.alpn = std::move(alpn);
  o.certificate_chain = {c.certificate};
  o.private_key = c.key;
  o.require_client_certificate = true;
  auto tls = quic::TlsConfig::create(o);
  EXPECT_TRUE(tls);
  return quic::ServerConfig(*tls, transport_config());
}

// Runs each pair of configurations through a handshake on loopback and compares what both ends
// saw. A case passes only if server and client agree with `connects`, so a refusal noticed by one
// side alone fails the test.
TEST(QuicHandshake, Matrix) {
  quic::testing::Runtime rt;
  auto node = make_cert(), peer = make_cert(), other = make_cert();
  // Valid from 30 days ago until yesterday, and issued for another name. Its case must still
  // connect, which shows that the client's verifier looks at neither the dates nor the name.
  auto expired_elsewhere = make_cert(KeyType::P256, "somewhere.example", std::time(nullptr) - 86400 * 30,
                                     std::time(nullptr) - 86400);
  auto ed = make_cert(KeyType::Ed25519);
  auto node_server = [&] { return *server_tls_config(identity_of(node)); };
  // The lambdas hold the certificates by reference, so these must outlive the loop below.
  std::vector<HandshakeCase> cases = {
      {"mutual certificates", [&] { return *client_tls_config_with_cert(identity_of(peer)); }, node_server, true,
       node.certificate},
      {"no client certificate", [] { return client_tls_config(); }, node_server, false, {}},
      {"client offers another ALPN", [&] { return client_with(peer, {"other/1"}); }, node_server, false, {}},
      {"client offers no ALPN", [&] { return client_with(peer, {}); }, node_server, false, {}},
      {"server answers without ALPN", [&] { return *client_tls_config_with_cert(identity_of(peer)); },
       [&] { return server_with_alpn(node, {}); }, false, {}},
      {"expired server certificate with another name",
       [&] { return *client_tls_config_with_cert(identity_of(peer)); },
       [&] { return *server_tls_config(identity_of(expired_elsewhere)); }, true, expired_elsewhere.certificate},
      {"client key does not match its certificate",
       [&] { return client_with(peer, {std::string(kAlpn)}, true, &other.key); }, node_server, false, {}},
      {"Ed25519 identities", [&] { return *client_tls_config_with_cert(identity_of(ed)); },
       [&] { return *server_tls_config(identity_of(ed)); }, true, ed.certificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port, which is read back through local_addr() before
    // dialling. Every case gets its own pair of endpoints, so no connection carries over.
    auto server_sock = quic::bind_udp_socket(rt.executor(), quic::SocketAddr(asio::ip::make_address("::1"), 0));
    ASSERT_TRUE(server_sock);
    quic::Endpoint::Options so;
    so.server = c.server();
    auto server = *quic::Endpoint::create(rt.executor(), *server_sock, so);
    auto client = bind_quic_endpoint(rt.executor(), true);
    ASSERT_TRUE(client);
    (*client)->set_default_client_config(c.client());
    auto to = *server->local_addr();
    // In TLS 1.3 a client finishes before the server has checked the
    // client's certificate, so a refusal shows as a server that yields no
    // connection and a client connection that is closed soon after.
    auto [accepted, dialled] = rt.run([&]() -> quic::Task<std::pair<bool, Result<std::shared_ptr<quic::Connection>>>> {
      auto accept = [&]() -> quic::Task<bool> {
        auto in = co_await server->accept();
        if (!in) co_return false;
        // Whichever finishes first decides: index 0 is the handshake, index 1 the 3 s sleep. A
        // server still waiting then counts as not accepted, so a stalled case fails or passes in
        // bounded time after the attempt arrives.
        auto conn = co_await (in->accept() || quic::testing::sleep(3s));
        co_return conn.index() == 0 && std::get<0>(conn).has_value();
      };
      // Both sides have to run at once; awaiting the server alone would wait for a client that has
      // not dialled yet.
      auto r = co_await (accept() && (*client)->connect(to, std::string(kServerName)));
      co_return std::pair{std::get<0>(r), std::get<1>(std::move(r))};
    }());
    bool client_open = dialled.has_value();
    // Only the split result needs the wait. With no client certificate, for example, the client
    // may hold a connection while accepted is false; after 300 ms it should be closed, which turns
    // client_open to false as the case expects.
    if (client_open && !accepted) {
      rt.run(quic::testing::sleep(300ms));
      client_open = !(*dialled)->is_closed();
    }
    EXPECT_EQ(accepted, c.connects);
    EXPECT_EQ(client_open, c.connects) << (dialled ? "" : dialled.error().message());
    if (dialled && c.connects) {
      EXPECT_EQ((*dialled)->alpn(), kAlpn);
      // The chain holds the server's own certificate alone, byte for byte the one it was
      // configured with.
      ASSERT_EQ((*dialled)->peer_certificates().size(), 1u);
      EXPECT_EQ((*dialled)->peer_certificates()[0], c.server_certificate);
    }
  }
}

// The server listens on IPv4 only while the client's socket is IPv6, so the dial succeeds only if
// that socket carries IPv4 traffic as well.
TEST(BindQuicEndpoint, DualStackReachesAnIPv4Peer) {
  quic::testing::Runtime rt;
  auto node = make_cert(), peer = make_cert();
  auto sock = quic::bind_udp_socket(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(sock);
  quic::Endpoint::Options so;
  so.server = *server_tls_config(identity_of(node));
  auto server = *quic::Endpoint::create(rt.executor(), *sock, so);
  auto client = bind_quic_endpoint(rt.executor(), true);
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->local_addr()->address().is_v6());
  (*client)->set_default_client_config(*client_tls_config_with_cert(identity_of(peer)));
  auto to = *server->local_addr();
  auto r = rt.run([&]() -> quic::Task<Result<void>> {
    auto accept = [&]() -> quic::Task<bool> {
      auto in = co_await server->accept();
      // The && stops at an empty `in`, so it is never dereferenced.
      co_return in && (co_await in->accept()).has_value();
    };
    auto [ok, conn] = co_await (accept() && (*client)->connect(to, std::string(kServerName)));
    // The client's error goes first because it says more than the plain flag of the server side.
    if (!conn) co_return std::unexpected(conn.error());
    if (!ok) co_return fail(ErrorKind::Other, "server side failed");
    co_return Result<void>{};
  }());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
}

TEST(ResolveHostPort, OrderAndFailures) {
  quic::testing::Runtime rt;
  using A = quic::SocketAddr;
  auto addr = [](const char* ip, unsigned short port) { return A(asio::ip::make_address(ip), port); };
  struct Case {
    const char* text;
    Result<std::vector<A>> answer;
    Result<std::vector<A>> expected;
  };
  std::vector<Case> cases;
  // IPv6 moves ahead of IPv4 although the resolver gave it second.
  cases.push_back({"both.example:443", std::vector<A>{addr("127.0.0.1", 443), addr("::1", 443)},
                   std::vector<A>{addr("::1", 443), addr("127.0.0.1", 443)}});
  // Within one family the order stays as given and duplicates are kept: .2, .1, .2 comes back
  // unchanged.
  cases.push_back({"v4.example:3478",
                   std::vector<A>{addr("10.0.0.2", 3478), addr("10.0.0.1", 3478), addr("10.0.0.2", 3478)},
                   std::vector<A>{addr("10.0.0.2", 3478), addr("10.0.0.1", 3478), addr("10.0.0.2", 3478)}});
  // An answer without addresses is an error, not an empty list.
  cases.push_back({"none.example:1", std::vector<A>{}, fail(ErrorKind::NotFound, "服务器地址 none.example:1 未解析出任何候选")});
  // The resolver's own message is appended to the text that names the address.
  cases.push_back({"bad.example:1", fail(ErrorKind::NotFound, "no such host"),
                   fail(ErrorKind::NotFound, "解析服务器地址 bad.example:1 失败: no such host")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string seen;
    auto answer = c.answer;
    // `seen` is captured by reference to report the call, the answer by value; run() returns
    // before either goes out of scope.
    auto got = rt.run(resolve_host_port(c.text, [&, answer](const std::string& host, const std::string& port) {
      seen = host + "|" + port;
      return answer;
    }));
    // The split is at the last colon: "both.example:443" must reach the resolver as
    // "both.example|443".
    EXPECT_EQ(seen, std::string(c.text).replace(std::string(c.text).rfind(':'), 1, "|"));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got)
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(got.error().message(), c.expected.error().text());
  }
  // No resolver is passed here, so the default one runs. The brackets keep the colons of the
  // address apart from the port and must be gone from the result.
  auto local = rt.run(resolve_host_port("[::1]:9"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->front(), addr("::1", 9));
}

}  // namespace
}  // namespace linkrill::transport
