// Round trips against real peers in network namespaces made by
// tests/lab/port_mapping_lab.sh: miniupnpd (PCP, NAT-PMP, UPnP IGD) on a
// masquerading router and coturn as the confirmation STUN server behind it.
// The node runs in the LAN namespace: this thread joins it for the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/common/hash.hpp"
#include "net/demux/demux.hpp"
#include "net/port_mapping/lease.hpp"
#include "net/port_mapping/stun_confirmation.hpp"
#include "net/port_mapping/lab_support.hpp"
#include "net/port_mapping/test_support.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

const Endpoint kStun = testing::kLabStun;
const auto kRouterLan = testing::kLabRouterLan;
const auto kNodeIp = testing::kLabNodeIp;
const auto kPublicIp = testing::kLabPublicIp;

class NamespaceLab : public ::testing::Test {
 protected:
  // The lab comes first because a socket belongs to the network namespace its thread is in when it
  // is created. Bound earlier, the node would sit outside the LAN.
  void SetUp() override {
    std::string why;
    if (!lab_.up("pm", why)) GTEST_SKIP() << why;
    auto sock = demux::bind_demux_socket(io.get_executor(), Endpoint(asio::ip::address_v6::any(), 0));
    ASSERT_TRUE(sock) << sock.error().message();
    node_ = *sock;
    node_port_ = node_->local_addr().value().port();
  }
  // Also runs after a skipped or failed SetUp, so it must cope with an empty node_ and a lab that
  // is only partly built.
  void TearDown() override {
    node_.reset();
    // Let the socket's cancelled loops finish.
    io.restart();
    // Bounded to 100 ms, and done before the thread leaves the LAN namespace.
    io.run_for(100ms);
    lab_.down();
  }
  std::string router_nat() { return lab_.router_nat(); }
  // Reads the router's own nft rules, so the result does not depend on what a protocol reply
  // claims.
  bool router_forwards_node() {
    auto rules = router_nat();
    return rules.find("dnat") != std::string::npos &&
           rules.find(std::to_string(node_port_)) != std::string::npos;
  }
  SessionContext context() {
    SessionContext c;
    c.node_port = node_port_;
    c.internal_ipv4 = kNodeIp;
    c.confirmation_servers = {kStun};
    c.epoch = epoch;
    // Taken at each call, so every session compares against the epoch current at its own start.
    c.epoch_at_setup = node_network_epoch(*epoch);
    c.max_renewals = 2;
    auto sock = node_;
    c.probe = stun_confirmation_probe(sock);
    return c;
  }
  MappingPolicy gateway_policy(GatewayProtocol protocol) {
    MappingPolicy p;
    p.enabled = true;
    p.gateway = Endpoint(kRouterLan, 5351);
    // The router's LAN address is not loopback, and the policy check refuses such a gateway
    // without this flag.
    p.allow_real_gateway = true;
    p.protocol = protocol;
    // miniupnpd grants at least its min_lifetime (120 in the lab): ask for exactly that.
    p.lease_seconds = p.max_lease_seconds = 120;
    p.attempts = 3;
    p.timeout = 1s;
    p.max_renewals = 2;
    return p;
  }
  // Stops the lease task at once: it withdraws and deletes.
  Result<void> stop_and_delete(PortMapping m) {
    auto [tx, rx] = MappingStopSignal::make();
    // Sent before the task starts, so maintain_lease finds the stop already waiting and returns
    // without entering the renewal schedule.
    tx.send(true);
    auto slot = std::make_shared<ConfirmedMapping>();
    // The slot is filled first so that finding it empty afterwards proves the task withdrew the
    // confirmation. The address must be read here, before the mapping is moved away.
    slot->set({live_mapped_address(m).value(), 0, Clock::now() + 120s});
    auto r = run_sync(io, run_lease_task(std::move(m), std::move(rx), epoch, 0, MappingConfirmationGuard(slot, 0)));
    EXPECT_FALSE(slot->get());
    return r;
  }
  // Creates, renews and deletes one mapping, asking the router after creation and after deletion
  // whether the forwarding is really there.
  void gateway_round_trip(GatewayProtocol protocol) {
    auto m = run_sync(io, mapping_session(gateway_policy(protocol), context()));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(live_mapped_address(*m), Endpoint(kPublicIp, node_port_));
    EXPECT_TRUE(router_forwards_node()) << router_nat();
    // Refers into *m, so it must not be used once stop_and_delete has taken the mapping.
    auto& g = std::get<GatewayMapping>(*m);
    auto renewed = run_sync(io, renew_mapping(g));
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_EQ(g.lease.renewals, 1);
    auto deleted = stop_and_delete(std::move(*m));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(router_forwards_node()) << router_nat();
  }

  asio::io_context io;
  std::shared_ptr<NetworkEpoch> epoch = std::make_shared<NetworkEpoch>();
  demux::DemuxSocketPtr node_;
  std::uint16_t node_port_ = 0;

 private:
  testing::NamespaceLabNetwork lab_;
};

TEST_F(NamespaceLab, PcpRoundTrip) { gateway_round_trip(GatewayProtocol::Pcp); }

TEST_F(NamespaceLab, NatPmpRoundTrip) { gateway_round_trip(GatewayProtocol::NatPmp); }

TEST_F(NamespaceLab, UpnpRoundTrip) {
  UpnpSettings s;
  s.enabled = true;
  s.allow_real_gateway = true;
  // UPnP has its own settings type and port here, but shares the session entry point and the
  // deletion path with the gateway protocols.
  s.gateway = Endpoint(kRouterLan, 5555);
  s.control_url = "http://192.168.77.1:5555/ctl/IPConn";
  s.service = "urn:schemas-upnp-org:service:WANIPConnection:2";
  s.timeout = 2s;
  s.lease_seconds = 120;
  auto m = run_sync(io, mapping_session(s, context()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(live_mapped_address(*m), Endpoint(kPublicIp, node_port_));
  EXPECT_TRUE(router_forwards_node()) << router_nat();
  // A second session finds the entry and refuses to overwrite it.
  auto again = run_sync(io, mapping_session(s, context()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "refusing to overwrite existing or unverified UPnP mapping");
  // The first session's entry must have survived the refused attempt, since renewal verifies it on
  // the router before and after adding it again.
  auto renewed = run_sync(io, renew_upnp_mapping(std::get<UpnpMapping>(*m)));
  ASSERT_TRUE(renewed) << renewed.error().message();
  auto deleted = stop_and_delete(std::move(*m));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(router_forwards_node()) << router_nat();
}

}  // namespace
}  // namespace linkrill::port_mapping
