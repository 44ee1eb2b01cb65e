// The server-number check and the connection guards over real QUIC
// connections on loopback; each close is observed at the other end.
#include "net/client/direct.hpp"

#include <gtest/gtest.h>

#include "net/client/test_support.hpp"
#include "net/common/timeout.hpp"
#include "net/quic/test_support.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::client {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;

// Holding both ends keeps the connection referenced, so a close that a test sees was asked for and
// is not a last reference going away.
struct Pair {
  ConnectionPtr server;  // the server's end: its peer is the manager
  ConnectionPtr client;  // the manager's end: its peer is the server
};

class Direct : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the endpoints made on its executor.
  Runtime rt;
  transport::NodeIdentity server_id = *transport::generate_identity();
  std::string server_fp = transport::identity_fingerprint(server_id.certificate);
  // Must stand before server_ep and client_ep: their initialisers call bind(), which appends to
  // this list.
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints;
  std::shared_ptr<quic::Endpoint> server_ep = bind(*transport::server_tls_config(server_id));
  std::shared_ptr<quic::Endpoint> client_ep = bind(std::nullopt);

  void TearDown() override {
    for (auto& e : endpoints) e->close(0, "end");
    // Keeps the loop running a little longer so that the closes can be carried out before the
    // runtime goes.
    rt.run(quic::testing::sleep(100ms));
  }

  // Each endpoint of the fixture is made here, which is how TearDown comes to close it.
  std::shared_ptr<quic::Endpoint> bind(std::optional<quic::ServerConfig> server) {
    auto ep = testing::bind_loopback(rt.executor(), std::move(server));
    endpoints.push_back(ep);
    return ep;
  }

  // A server that, unlike a node, lets a client in without a certificate.
  std::shared_ptr<quic::Endpoint> lenient_server() {
    quic::TlsConfig::Options o;
    o.side = quic::TlsConfig::Side::Server;
    o.alpn = {std::string(transport::kAlpn)};
    o.certificate_chain = {server_id.certificate};
    o.private_key = server_id.key;
    o.verifier = std::make_shared<transport::AcceptAnyClient>();
    return bind(quic::ServerConfig(*quic::TlsConfig::create(std::move(o))));
  }

  Pair connect(bool client_certificate = true) {
    auto cfg = client_certificate ? *transport::client_tls_config_with_cert(*transport::generate_identity())
                                  : transport::client_tls_config();
    // The lenient server's local pointer ends with this call, but the copy in `endpoints` keeps it
    // alive for the test.
    auto server = client_certificate ? server_ep : lenient_server();
    auto pair = rt.run(testing::connect_pair(*server, *client_ep, std::move(cfg)));
    EXPECT_TRUE(pair) << pair.error().message();
    return Pair{pair->first, pair->second};
  }

  // Empty when no close was seen within `limit`. Tests that expect a close use the 5 s default and
  // go on as soon as it arrives; those that expect none wait out 200 ms.
  std::optional<quic::CloseInfo> closed_within(const ConnectionPtr& conn, std::chrono::milliseconds limit = 5s) {
    // Both lambdas take parameters instead of capturing: a coroutine copies its parameters into
    // its frame, while captures stay in the closure, a temporary that may be gone when the
    // coroutine resumes.
    return rt.run([](ConnectionPtr c, std::chrono::milliseconds limit) -> Task<std::optional<quic::CloseInfo>> {
      auto waited = co_await with_timeout(
          limit, [](ConnectionPtr c) -> Task<Result<quic::CloseInfo>> { co_return co_await c->closed(); }(c),
          Error(ErrorKind::TimedOut, "open"));
      if (!waited) co_return std::nullopt;
      co_return *waited;
    }(conn, limit));
  }

  static void expect_close(const std::optional<quic::CloseInfo>& info, std::uint64_t code, std::string_view reason) {
    // A failure here leaves only this helper, so a caller's loop still goes on to its next case.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->code, code);
    EXPECT_EQ(info->reason, reason);
  }
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(Direct, ExpectedTextMatchesWithoutRegardToCaseOrSurroundingBlanks) {
  auto pair = connect();
  // One connection serves all five texts, since a match leaves it open. The last text has blanks
  // outside ASCII: U+3000 before and U+00A0 after.
  for (const std::string& expected :
       {server_fp, upper(server_fp), "  " + server_fp + " \n", "\t" + upper(server_fp) + "\r\n",
        "\u3000" + server_fp + "\u00a0"}) {
    SCOPED_TRACE(expected);
    auto session = check_pinned_fingerprint(rt.executor(), pair.client, expected);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->peer_fingerprint, server_fp);
    EXPECT_EQ(session->remote, pair.client->remote_address());
    EXPECT_EQ(session->connection, pair.client);
    EXPECT_TRUE(session->push_receiver);
  }
  // Neither the five checks nor the end of their sessions closed the connection.
  EXPECT_FALSE(closed_within(pair.server, 200ms).has_value());
}

TEST_F(Direct, AnotherTextClosesWithCodeTwoAndNamesBothFingerprints) {
  const std::string other = transport::identity_fingerprint(transport::generate_identity()->certificate);
  // A text cut to 63 characters, one with a character too many, another identity's and an empty
  // one: neither a prefix nor an empty text counts as a match.
  for (const std::string& expected : {server_fp.substr(0, 63), server_fp + "0", other, std::string()}) {
    SCOPED_TRACE(expected);
    // A new pair each round, because the mismatch closes the one before.
    auto pair = connect();
    auto session = check_pinned_fingerprint(rt.executor(), pair.client, expected);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "直连对端指纹不匹配: 期望 " + expected + " 实际 " + server_fp);
    expect_close(closed_within(pair.server), kFingerprintMismatchCode, kReasonFingerprintMismatch);
  }
}

TEST_F(Direct, PeerWithoutCertificateIsRefusedWithoutAClose) {
  auto pair = connect(/*client_certificate=*/false);
  // The server's end has no certificate of its peer to check.
  auto session = check_pinned_fingerprint(rt.executor(), pair.server, server_fp);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), kTextNoPeerCertificate);
  // The check lets go of its own reference only, and pair.server still holds the connection, so a
  // close here could only come from an explicit call.
  EXPECT_FALSE(closed_within(pair.client, 200ms).has_value());
}

TEST_F(Direct, StandbyGuardClosesOnlyAConnectionItStillHolds) {
  auto kept = connect();
  auto rejected = connect();
  {
    // Both guards end with this block. take() has emptied the first by then, so only the second
    // has something to close.
    StandbyGuard handed_on(kept.client);
    StandbyGuard discarded(rejected.client);
    EXPECT_EQ(handed_on.take(), kept.client);
  }
  expect_close(closed_within(rejected.server), 0, kReasonStandbyRejected);
  EXPECT_FALSE(closed_within(kept.server, 200ms).has_value());
}

TEST_F(Direct, ProbeGuardClosesEveryConnectionLeftInItsList) {
  std::vector<Pair> pairs = {connect(), connect(), connect(), connect()};
  {
    ProbeGuard guard({pairs[0].client, pairs[1].client, pairs[2].client});
    guard.add(pairs[3].client);
    EXPECT_TRUE(guard.remove(pairs[3].client));
    // The first remove() took it out, so the second finds nothing.
    EXPECT_FALSE(guard.remove(pairs[3].client));
  }
  // Pairs 0 to 2 were still listed when the guard went; pair 3 had been taken out and stays open.
  for (int i = 0; i < 3; ++i) expect_close(closed_within(pairs[i].server), 0, kReasonProbeCancelled);
  EXPECT_FALSE(closed_within(pairs[3].server, 200ms).has_value());
}

TEST_F(Direct, AttemptGuardClosesAQuicLinkWhenItGoes) {
  auto pair = connect();
  signaling::QuicLink link;
  link.connection = pair.client;
  {
    // `link` and `pair` still refer to the connection, so the close seen below comes from
    // finish().
    AttemptGuard guard{signaling::SignalingLink(link)};
    AttemptGuard moved = std::move(guard);  // the moved-from guard closes nothing
    // The move itself must not close the link; that happens when `moved` ends with the block.
    EXPECT_FALSE(pair.client->is_closed());
  }
  expect_close(closed_within(pair.server), 0, kReasonAttemptFinished);
}

}  // namespace
}  // namespace linkrill::client
