/*
 * Runs mapping sessions, creation and deletion against the loopback FakeNatGateway and checks the
 * result together with the gateway's counters of maps, deletions and address queries. The
 * fixture's policy() and context() supply the settings, and the probe in the context reports what
 * stun_answers returns, so a test decides which address is confirmed. The fake gateway and the
 * code under test share one io_context that run_sync drives on the calling thread, so a probe can
 * change test state without locks.
 */
#include "net/port_mapping/session.hpp"

#include <gtest/gtest.h>

#include "net/common/timeout.hpp"
#include "net/port_mapping/lease.hpp"
#include "net/port_mapping/test_support.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace std::chrono_literals;
using testing::FakeIgd;
using testing::FakeNatGateway;
using testing::run_sync;

Endpoint endpoint_of(const std::string& a, std::uint16_t p) { return {asio::ip::make_address(a), p}; }

TEST(LeaseSchedule, HalfTheGrantAtLeastOneSecond) {
  // Half of 1 is raised to the one-second floor, 3 halves to 1 because the fraction is dropped,
  // and 121 below gives 60 for the same reason.
  EXPECT_EQ(renew_delay(1, 1s), 1s);
  EXPECT_EQ(renew_delay(3, 1s), 1s);
  EXPECT_EQ(renew_delay(120, 1s), 60s);
  EXPECT_EQ(upnp_renewal_interval(1, 1s), 1s);
  EXPECT_EQ(upnp_renewal_interval(121, 1s), 60s);
}

struct SessionTest : ::testing::Test {
  asio::io_context io;
  FakeNatGateway router{io};
  std::shared_ptr<NetworkEpoch> epoch = std::make_shared<NetworkEpoch>();
  // What the confirmation servers report; by default the mapped address.
  std::function<std::vector<Endpoint>()> stun_answers;

  MappingPolicy policy(GatewayProtocol p, std::uint32_t lease = 4, std::uint8_t renewals = 0) {
    MappingPolicy m;
    m.enabled = true;
    m.gateway = router.endpoint();
    m.protocol = p;
    m.lease_seconds = m.max_lease_seconds = lease;
    m.attempts = 2;
    m.timeout = 300ms;
    m.max_renewals = renewals;
    return m;
  }
  SessionContext context(std::uint16_t port = 40000) {
    SessionContext c;
    c.node_port = port;
    c.internal_ipv4 = asio::ip::make_address_v4("127.0.0.1");
    c.confirmation_servers = {endpoint_of("127.0.0.1", 3478)};
    c.epoch = epoch;
    // The epoch is sampled here, before the session starts, so a later advance() on the shared
    // object differs from the sample.
    c.epoch_at_setup = node_network_epoch(*epoch);
    c.timings.second = 50ms;
    c.timings.epoch_poll = 10ms;
    // The lambda is itself a coroutine, so its captured this is read from the closure, which must
    // stay alive until the probe finishes. stun_answers starts empty and calling an empty
    // std::function throws, so a test whose session reaches this probe sets it first.
    c.probe = [this](std::vector<Endpoint>, std::chrono::nanoseconds) -> asio::awaitable<std::vector<Endpoint>> {
      co_return stun_answers();
    };
    return c;
  }
  // Mirrors the gateway's port shift: node port 40000 gives 41000. The address literal has to
  // match router.public_ip.
  Endpoint public_of(std::uint16_t node_port) { return endpoint_of("203.0.113.7", node_port + router.port_shift); }
};

TEST_F(SessionTest, PcpMappingConfirmedByExactAddress) {
  // A non-matching answer comes first and the mapping second, so one exact match among the answers
  // is enough.
  stun_answers = [&] { return std::vector<Endpoint>{endpoint_of("198.51.100.1", 1), public_of(40000)}; };
  auto r = run_sync(io, mapping_session(policy(GatewayProtocol::Pcp), context()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(live_mapped_address(*r), public_of(40000));
  auto& g = std::get<GatewayMapping>(*r);
  EXPECT_TRUE(g.candidate);
  EXPECT_EQ(g.lease.granted_lifetime, 4u);
  EXPECT_EQ(router.maps, 1);
  EXPECT_EQ(router.deletions, 0);
  // The request carried the client socket's own address and a fresh nonce.
  EXPECT_NE(g.lease.nonce, g.client.owner_nonce);
}

TEST_F(SessionTest, MappedV6FormDoesNotConfirmAndMappingIsDeleted) {
  stun_answers = [&] {
    auto a = public_of(40000);
    // Same address bits and port, but in IPv6 v4-mapped form, which compares unequal to the plain
    // IPv4 endpoint.
    return std::vector<Endpoint>{
        Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, a.address().to_v4()), a.port())};
  };
  auto r = run_sync(io, mapping_session(policy(GatewayProtocol::Pcp), context()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "映射地址未由本节点同socket受控STUN确认或网络已变化");
  EXPECT_EQ(router.deletions, 1);
}

TEST_F(SessionTest, EpochChangeDuringConfirmationDeletes) {
  stun_answers = [&] {
    // The answer itself is the right address; advancing the epoch before returning it is what
    // makes the session fail and delete its mapping.
    epoch->advance();
    return std::vector<Endpoint>{public_of(40000)};
  };
  auto r = run_sync(io, mapping_session(policy(GatewayProtocol::NatPmp), context()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "映射地址未由本节点同socket受控STUN确认或网络已变化");
  EXPECT_EQ(router.deletions, 1);
}

TEST_F(SessionTest, NatPmpUsesQueriedPublicAddress) {
  stun_answers = [&] { return std::vector<Endpoint>{public_of(40000)}; };
  auto r = run_sync(io, mapping_session(policy(GatewayProtocol::NatPmp), context()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(router.queries, 1);
  EXPECT_EQ(std::get<GatewayMapping>(*r).client.public_address, router.public_ip);
}

TEST_F(SessionTest, CreationRefusals) {
  // Port 0: PCP refuses before sending, NAT-PMP after its public-address query.
  auto r = run_sync(io, create_gateway_mapping(policy(GatewayProtocol::Pcp), 0, {}));
  EXPECT_EQ(r.error().message(), "internal UDP port must be nonzero");
  EXPECT_EQ(router.maps + router.queries, 0);
  // The gateway answers the address query before the port is checked, so queries rises to 1 here,
  // while the PCP call above sent nothing.
  r = run_sync(io, create_gateway_mapping(policy(GatewayProtocol::NatPmp), 0, {}));
  EXPECT_EQ(r.error().message(), "internal UDP port must be nonzero");
  EXPECT_EQ(router.queries, 1);
  // A loopback public address ends the query at once, attempts left or not.
  router.public_ip = asio::ip::make_address_v4("127.0.0.1");
  r = run_sync(io, create_gateway_mapping(policy(GatewayProtocol::NatPmp), 40000, {}));
  EXPECT_EQ(r.error().message(), "invalid NAT-PMP public address");
  // One more query, not two, although the policy allows two attempts.
  EXPECT_EQ(router.queries, 2);
  // Public-address replies that are not valid are ignored until the attempts run out.
  router.silent = [](const testing::Bytes&) { return true; };
  auto p = policy(GatewayProtocol::NatPmp);
  p.timeout = 30ms;
  r = run_sync(io, create_gateway_mapping(p, 40000, {}));
  EXPECT_EQ(r.error().message(), "NAT-PMP public-address query timed out or returned invalid response");
  // The gateway counts a request before it decides to stay silent, so both attempts show up: 2 + 2
  // = 4.
  EXPECT_EQ(router.queries, 4);
}

TEST_F(SessionTest, BudgetEndingMidConfirmationDeletesNothing) {
  auto ctx = context();
  ctx.probe = [](std::vector<Endpoint>, std::chrono::nanoseconds) -> asio::awaitable<std::vector<Endpoint>> {
    // Five seconds outlasts the 200ms budget, so the timeout strikes while the session waits here,
    // after the gateway has granted the mapping.
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    co_await t.async_wait(use_tuple);
    co_return std::vector<Endpoint>{};
  };
  auto r = run_sync(io, with_timeout(200ms, mapping_session(policy(GatewayProtocol::Pcp), ctx),
                                     Error(ErrorKind::TimedOut, "budget exhausted")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "budget exhausted");
  EXPECT_EQ(router.maps, 1);
  EXPECT_EQ(router.deletions, 0);
}

TEST_F(SessionTest, GatewayDeletionRules) {
  stun_answers = [&] { return std::vector<Endpoint>{public_of(40000)}; };
  struct Case {
    const char* name;
    GatewayProtocol protocol;
    std::function<void()> setup;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"pcp echo", GatewayProtocol::Pcp, [] {}, nullptr},
      {"nat-pmp port 0 accepted", GatewayProtocol::NatPmp, [] {}, nullptr},
      {"nat-pmp other port", GatewayProtocol::NatPmp, [&] { router.deletion_port = 1; },
       "delete response does not match lease"},
      {"pcp other port", GatewayProtocol::Pcp, [&] { router.deletion_port = 1; },
       "delete response does not match lease"},
      {"pcp port 0 refused by the reply check", GatewayProtocol::Pcp, [&] { router.deletion_port = 0; },
       "mapping transaction failed: gateway timeout"},
      {"lower epoch", GatewayProtocol::Pcp, [&] { router.epoch = 0; }, "delete response does not match lease"},
  };
  for (const auto& c : cases) {
    // Clears the override left by the previous case; otherwise its port would appear in this
    // case's deletion reply.
    router.deletion_port.reset();
    auto p = policy(c.protocol);
    p.timeout = 50ms;
    auto m = run_sync(io, mapping_session(p, context())).value();
    // Runs after the mapping exists, so it shapes the deletion alone. With epoch set to 0 the
    // reply carries 1, below the value seen at creation; the counter is not restored, and that
    // case is the last.
    c.setup();
    const int before = router.deletions;
    auto r = run_sync(io, delete_mapping(m));
    auto& g = std::get<GatewayMapping>(m);
    EXPECT_GT(router.deletions, before) << c.name;
    EXPECT_FALSE(g.candidate) << c.name;
    EXPECT_TRUE(lease_expired(g.lease)) << c.name;  // expired whatever the outcome
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_FALSE(g.lease.deleted) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_TRUE(g.lease.deleted) << c.name;
      EXPECT_TRUE(g.client.owned_ports.empty()) << c.name;
    }
    // A second deletion sends nothing and succeeds.
    const int after = router.deletions;
    EXPECT_TRUE(run_sync(io, delete_mapping(m))) << c.name;
    EXPECT_EQ(router.deletions, after) << c.name;
  }
}

}  // namespace
}  // namespace linkrill::port_mapping
