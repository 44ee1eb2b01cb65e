// Round trips against real peers in network namespaces made by
// tests/lab/port_mapping_lab.sh: miniupnpd (PCP, NAT-PMP, UPnP IGD) on a
// masquerading router and coturn as the confirmation STUN server behind it.
// The node runs in the LAN namespace: this thread joins it for the test.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/common/hash.hpp"
#include "net/demux/demux.hpp"
#include "net/port_mapping/lease.hpp"
#include "net/port_mapping/stun_confirmation.hpp"
#include "net/port_mapping/test_support.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

const Endpoint kStun(asio::ip::make_address("10.99.0.2"), 3478);
const auto kRouterLan = asio::ip::make_address("192.168.77.1");
const auto kNodeIp = asio::ip::make_address_v4("192.168.77.2");
const auto kPublicIp = asio::ip::make_address("11.0.0.1");

std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// A plain RFC 5389 binding request over the node's shared socket, standing in
// for the STUN client: XOR-MAPPED-ADDRESS of the answer, IPv4 only.

class NamespaceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the namespace lab needs root";
    static int counter = 0;
    prefix_ = "pm" + std::to_string(getpid() % 100000) + static_cast<char>('a' + counter++ % 26);
    dir_ = std::filesystem::temp_directory_path() / ("linkrill-lab-" + prefix_);
    script_ = std::string(LINKRILL_SOURCE_DIR) + "/tests/lab/port_mapping_lab.sh";
    started_ = true;
    if (std::system((script_ + " up " + prefix_ + " " + dir_.string() + " > " + dir_.string() + ".up.log 2>&1").c_str()) != 0)
      GTEST_SKIP() << "cannot build the namespace lab: " << run_output("cat " + dir_.string() + ".up.log");
    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int lan = open(("/var/run/netns/" + prefix_ + "-l").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lan, 0);
    ASSERT_EQ(setns(lan, CLONE_NEWNET), 0);
    close(lan);
    auto sock = demux::bind_demux_socket(io.get_executor(), Endpoint(asio::ip::address_v6::any(), 0));
    ASSERT_TRUE(sock) << sock.error().message();
    node_ = *sock;
    node_port_ = node_->local_addr().value().port();
  }
  void TearDown() override {
    node_.reset();
    // Let the socket's cancelled loops finish.
    io.restart();
    io.run_for(100ms);
    if (home_ns_ >= 0) {
      setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
    }
    if (started_) {
      std::system((script_ + " down " + prefix_ + " " + dir_.string()).c_str());
      std::filesystem::remove_all(dir_);
      std::filesystem::remove(dir_.string() + ".up.log");
    }
  }
  std::string router_nat() {
    return run_output("ip netns exec " + prefix_ + "-r nft list chain inet filter prerouting_miniupnpd 2>&1");
  }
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
    tx.send(true);
    auto slot = std::make_shared<ConfirmedMapping>();
    slot->set({live_mapped_address(m).value(), 0, Clock::now() + 120s});
    auto r = run_sync(io, run_lease_task(std::move(m), std::move(rx), epoch, 0, MappingConfirmationGuard(slot, 0)));
    EXPECT_FALSE(slot->get());
    return r;
  }
  void gateway_round_trip(GatewayProtocol protocol) {
    auto m = run_sync(io, mapping_session(gateway_policy(protocol), context()));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(live_mapped_address(*m), Endpoint(kPublicIp, node_port_));
    EXPECT_TRUE(router_forwards_node()) << router_nat();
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
  std::string prefix_, script_;
  std::filesystem::path dir_;
  int home_ns_ = -1;
  bool started_ = false;
};

TEST_F(NamespaceLab, PcpRoundTrip) { gateway_round_trip(GatewayProtocol::Pcp); }

TEST_F(NamespaceLab, NatPmpRoundTrip) { gateway_round_trip(GatewayProtocol::NatPmp); }

TEST_F(NamespaceLab, UpnpRoundTrip) {
  UpnpSettings s;
  s.enabled = true;
  s.allow_real_gateway = true;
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
  auto renewed = run_sync(io, renew_upnp_mapping(std::get<UpnpMapping>(*m)));
  ASSERT_TRUE(renewed) << renewed.error().message();
  auto deleted = stop_and_delete(std::move(*m));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(router_forwards_node()) << router_nat();
}

}  // namespace
}  // namespace linkrill::port_mapping
