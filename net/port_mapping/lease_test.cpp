/*
 * Runs the lease task and the mapping set-up against a fake NAT gateway and a fake UPnP device
 * that share one io_context with the code under test. A test makes a mapping through the real
 * set-up functions, then runs the lease task to its end, while hooks on the fakes change or
 * withhold replies partway through. The results are read from the router's counters, the list of
 * SOAP actions and the confirmation slot. A few tests stop earlier and check only the set-up's
 * refusals or the guard.
 */
#include "net/port_mapping/lease.hpp"

#include <gtest/gtest.h>

#include "net/port_mapping/test_support.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeIgd;
using testing::FakeNatGateway;
using testing::run_sync;

Endpoint lease_endpoint(const std::string& a, std::uint16_t p) { return {asio::ip::make_address(a), p}; }

// The io context is declared first because both fakes are built on it, and members are destroyed
// in reverse order, so it outlives them.
struct LeaseTest : ::testing::Test {
  asio::io_context io;
  FakeNatGateway router{io};
  FakeIgd igd{io};
  std::shared_ptr<NetworkEpoch> epoch = std::make_shared<NetworkEpoch>();
  std::shared_ptr<ConfirmedMapping> slot = std::make_shared<ConfirmedMapping>();
  // A lease second of 100 ms: a renewal due at half a 4-second lease then has
  // 200 ms to land, which a loaded machine's late timers stay well inside.
  MappingTimings timings{.second = 100ms, .epoch_poll = 5ms, .stun_attempt = 10ms};

  PortMapping gateway_mapping(GatewayProtocol protocol, std::uint32_t lease, std::uint8_t renewals,
                              std::chrono::milliseconds timeout = 300ms) {
    MappingPolicy p;
    p.enabled = true;
    p.gateway = router.endpoint();
    p.protocol = protocol;
    // The wanted lease and its upper limit are the same, so the limit cannot shorten the lease a
    // test asks for.
    p.lease_seconds = p.max_lease_seconds = lease;
    p.attempts = 2;
    p.timeout = timeout;
    p.max_renewals = renewals;
    return run_sync(io, create_gateway_mapping(p, 40000, timings)).value();
  }
  UpnpSettings upnp_settings(std::uint32_t lease) {
    UpnpSettings s;
    s.enabled = true;
    s.gateway = lease_endpoint("127.0.0.1", igd.port());
    s.control_url = "http://127.0.0.1:" + std::to_string(igd.port()) + "/ctl";
    s.service = igd.service;
    s.timeout = 1s;
    s.lease_seconds = lease;
    return s;
  }
  PortMapping upnp_mapping(std::uint32_t lease, std::uint8_t renewals) {
    auto s = upnp_settings(lease);
    return run_sync(io, create_upnp_mapping(s, 40000, asio::ip::make_address_v4("127.0.0.1"), renewals, timings))
        .value();
  }
  // Runs the lease task with the slot holding its mapping; `during` runs with
  // the stop sender once the task has started.
  Result<void> run_task(PortMapping m, std::function<void(MappingStopSender&)> during = {}) {
    // The sender stays in this frame until the task has returned. Dropping it sooner would itself
    // end the task, and tests keep a pointer to it through `during`.
    auto [tx, rx] = MappingStopSignal::make();
    const auto at_setup = node_network_epoch(*epoch);
    // The entry and the guard carry the same epoch. With different ones the guard would leave the
    // slot filled, and the tests that expect it empty would fail.
    slot->set({live_mapped_address(m).value_or(Endpoint{}), at_setup, Clock::now() + 1h});
    MappingConfirmationGuard guard(slot, at_setup);
    if (during) during(tx);
    auto r = run_sync(io, run_lease_task(std::move(m), std::move(rx), epoch, at_setup, std::move(guard)));
    return r;
  }
};

TEST_F(LeaseTest, RenewsExactlyTheBudgetThenLetsTheLeaseRunOut) {
  // With a 4-unit lease each renewal falls due after 2 units. Budget 0 gives 1 map request and at
  // least 4 units, 400 ms; budget 3 gives 4 requests and at least 2 * 3 + 4 = 10 units, 1 s.
  for (std::uint8_t budget : {0, 3}) {
    router.maps = router.deletions = 0;
    auto t0 = Clock::now();  // the lease runs from its grant, inside gateway_mapping
    auto m = gateway_mapping(GatewayProtocol::Pcp, 4, budget);
    auto [tx, rx] = MappingStopSignal::make();
    // Epoch 0 matches the fixture's fresh counter, and the empty guard has no slot to withdraw
    // from.
    auto r = run_sync(io, run_lease_task(std::move(m), std::move(rx), epoch, 0, {}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(router.maps, 1 + budget) << int(budget);
    EXPECT_EQ(router.deletions, 0) << "an expired lease is not deleted";
    // budget renewals every 2 units, then the last grant's 4 units
    EXPECT_GE(Clock::now() - t0, timings.second * (2 * budget + 4));
  }
}

TEST_F(LeaseTest, NatPmpRenewalRechecksThePublicAddress) {
  auto m = gateway_mapping(GatewayProtocol::NatPmp, 4, 3);
  router.on_request = [&](const Bytes& r) {
    // A NAT-PMP mapping request is 12 bytes long and an address query is shorter, so only a
    // mapping request with a nonzero lifetime moves the address. The hook is set after set-up, so
    // the first grant still saw the old one.
    if (r.size() == 12 && FakeNatGateway::lifetime_of(r) > 0) router.public_ip = asio::ip::make_address_v4("203.0.113.99");
  };
  auto r = run_task(std::move(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NAT-PMP public address changed or query failed; candidate revoked");
  EXPECT_EQ(router.maps, 2);
  EXPECT_EQ(router.deletions, 1);
  EXPECT_FALSE(slot->get());
}

TEST_F(LeaseTest, RenewalWithAnotherPortOrLowerEpochIsRefusedThenDeleted) {
  for (int variant = 0; variant < 2; ++variant) {
    router.deletions = 0;
    // Set again in each pass, because variant 0 leaves the shift at 1001.
    router.port_shift = 1000;
    auto m = gateway_mapping(GatewayProtocol::Pcp, 4, 3);
    router.on_request = [&, variant](const Bytes& r) {
      // Lifetime 0 marks the deletion, which must not trigger the change.
      if (FakeNatGateway::lifetime_of(r) == 0) return;
      if (variant == 0) router.port_shift = 1001;
      else router.epoch = 0;
    };
    auto r = run_task(std::move(m));
    // A hook left in place would act on the next pass's set-up as well, and the renewal would then
    // no longer differ from the grant.
    router.on_request = {};
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mapping ownership/epoch changed; renewal refused") << variant;
    EXPECT_EQ(router.deletions, 1) << variant;
  }
}

TEST_F(LeaseTest, StopDuringRenewalDeletesAtOnce) {
  auto m = gateway_mapping(GatewayProtocol::Pcp, 4, 3, /*timeout=*/2000ms);
  MappingStopSender* sender = nullptr;
  Clock::time_point renewal_seen, deletion_seen;
  // Returning true keeps the router from answering. The stop is sent from inside this hook, so it
  // arrives when the renewal has reached the router and the task is waiting for a reply; the
  // deletion is let through.
  router.silent = [&](const Bytes& r) {
    if (FakeNatGateway::lifetime_of(r) == 0) {
      deletion_seen = Clock::now();
      return false;
    }
    renewal_seen = Clock::now();
    sender->send(true);  // the renewal is now in flight and never answered
    return true;
  };
  auto r = run_task(std::move(m), [&](MappingStopSender& tx) { sender = &tx; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(router.deletions, 1);
  EXPECT_LT(deletion_seen - renewal_seen, 1000ms);  // well inside the attempt's 2 s
  EXPECT_FALSE(slot->get());
}

TEST_F(LeaseTest, StopWhileWaitingOutAUsedUpBudgetStillDeletes) {
  // 60 units last 6 s and the budget is 0, so at 30 ms the task has nothing left to renew and is
  // only waiting for the lease to end.
  auto m = gateway_mapping(GatewayProtocol::Pcp, 60, 0);
  asio::steady_timer t(io, 30ms);
  MappingStopSender* sender = nullptr;
  t.async_wait([&](auto) { sender->send(true); });
  auto r = run_task(std::move(m), [&](MappingStopSender& tx) { sender = &tx; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(router.maps, 1);
  EXPECT_EQ(router.deletions, 1);  // the lease was still live: lifetime 0 was asked for
}

TEST_F(LeaseTest, NetworkChangeWithdrawsAndDeletes) {
  auto m = gateway_mapping(GatewayProtocol::Pcp, 60, 3);
  asio::steady_timer t(io, 30ms);
  // The first renewal would be due after 30 units, 3 s. Ending within 500 ms therefore shows that
  // the epoch poll, every 5 ms here, noticed the change.
  t.async_wait([&](auto) { epoch->advance(); });
  auto t0 = Clock::now();
  auto r = run_task(std::move(m));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(router.deletions, 1);
  EXPECT_FALSE(slot->get());
}

TEST_F(LeaseTest, DroppedStopSenderEndsTheTask) {
  auto m = gateway_mapping(GatewayProtocol::Pcp, 60, 3);
  auto [tx, rx] = MappingStopSignal::make();
  { auto gone = std::move(tx); }
  // The sender was destroyed in the inner scope above, so the receiver is already without a sender
  // when the task starts.
  auto r = run_sync(io, run_lease_task(std::move(m), std::move(rx), epoch, 0, {}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(router.deletions, 1);
}

TEST_F(LeaseTest, GuardLeavesALaterConfirmationAlone) {
  slot->set({lease_endpoint("203.0.113.1", 1), 5, Clock::now()});
  // Epoch 4 differs from the slot's 5, so this release changes nothing; the guard for epoch 5
  // below empties the slot.
  drop_mapping_confirmation(MappingConfirmationGuard(slot, 4));
  EXPECT_TRUE(slot->get());
  drop_mapping_confirmation(MappingConfirmationGuard(slot, 5));
  EXPECT_FALSE(slot->get());
}

TEST_F(LeaseTest, UpnpExistingEntryMeansNoAdd) {
  igd.entries["40000"] = {"127.0.0.1", "40000", "someone-else", "3600"};
  auto s = upnp_settings(60);
  auto r = run_sync(io, create_upnp_mapping(s, 40000, asio::ip::make_address_v4("127.0.0.1"), 0, timings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to overwrite existing or unverified UPnP mapping");
  // The lookup is the only action sent: set-up stops before asking for the external address or
  // adding an entry.
  EXPECT_EQ(igd.actions, std::vector<std::string>{"GetSpecificPortMappingEntry"});
  EXPECT_EQ(igd.entries["40000"].description, "someone-else");
  // A fault other than 714 refuses as well.
  igd.entries.clear();
  igd.override_reply = [](const std::string&) { return testing::http_ok(testing::soap_fault(713), "500 Internal Server Error"); };
  r = run_sync(io, create_upnp_mapping(s, 40000, asio::ip::make_address_v4("127.0.0.1"), 0, timings));
  EXPECT_EQ(r.error().message(), "refusing to overwrite existing or unverified UPnP mapping");
  // And the node address must be explicit and face the gateway.
  igd.override_reply = {};
  r = run_sync(io, create_upnp_mapping(s, 0, asio::ip::make_address_v4("127.0.0.1"), 0, timings));
  EXPECT_EQ(r.error().message(), "UPnP needs explicit IPv4 node address and bound UDP port");
  r = run_sync(io, create_upnp_mapping(s, 40000, asio::ip::make_address_v4("10.9.9.9"), 0, timings));
  EXPECT_EQ(r.error().message(), "UPnP node must be the local gateway-facing interface");
}

TEST_F(LeaseTest, UpnpExternalAddressChecks) {
  auto s = upnp_settings(60);
  for (const char* bad : {"0.0.0.0", "::1", "127.0.0.5", "239.1.1.1", "::"}) {
    igd.external_ip = bad;
    auto r = run_sync(io, create_upnp_mapping(s, 40000, asio::ip::make_address_v4("127.0.0.1"), 0, timings));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid UPnP external address") << bad;
  }
  EXPECT_TRUE(igd.entries.empty());
}

TEST_F(LeaseTest, UpnpRenewalsThenDeletion) {
  // An odd lease: after the last renewal 2 x interval is shorter than the lease, so it is deleted.
  auto m = upnp_mapping(5, 2);
  auto& u = std::get<UpnpMapping>(m);
  // 5 / 2 rounds down to 2 units, so the schedule ends 4 units after the last renewal with 1 unit
  // of the lease left.
  EXPECT_EQ(u.renewal_interval, timings.second * 2);
  EXPECT_EQ(u.lease.external_address, lease_endpoint("203.0.113.8", 40000));
  igd.actions.clear();
  auto r = run_task(std::move(m));
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<std::string> renewal = {"GetSpecificPortMappingEntry", "AddPortMapping",
                                            "GetSpecificPortMappingEntry"};
  std::vector<std::string> want;
  for (int i = 0; i < 2; ++i) want.insert(want.end(), renewal.begin(), renewal.end());
  // Deletion looks the entry up once more before removing it, which makes 2 * 3 + 2 = 8 actions in
  // all.
  want.push_back("GetSpecificPortMappingEntry");
  want.push_back("DeletePortMapping");
  EXPECT_EQ(igd.actions, want);
  EXPECT_TRUE(igd.entries.empty());
}

}  // namespace
}  // namespace linkrill::port_mapping
