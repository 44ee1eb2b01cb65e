/*
 * Exercises starting and stopping a port mapping at two levels. The plain tests run on a local
 * runtime and check the confirmed address and the exact error after absent, disabled, invalid and
 * timed-out configurations. The fixture tests run a node inside a lab network with a real gateway
 * daemon and follow one mapping from confirmation through replacement and network change to stop.
 * The lab has to be up before the runtime and node are made, and they are torn down in the reverse
 * order.
 */
#include "net/node/mapping_tasks.hpp"

#include <gtest/gtest.h>

#include "net/node/gather.hpp"
#include "net/node/test_support.hpp"
#include "net/port_mapping/lab_support.hpp"

namespace linkrill::node {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it is only for literals known to parse.
SocketAddr sock_addr(std::string_view text) { return *stun::parse_socket_addr(text); }

// A configuration that passes the check as it stands; tests change single fields to reach the case
// they want.
config::PortMappingConfig pcp_config(std::string gateway) {
  config::PortMappingConfig c;
  c.enabled = true;
  c.protocol = "pcp";
  c.gateway = std::move(gateway);
  c.allow_real_gateway = true;
  c.lease_seconds = 120;  // miniupnpd's least lifetime in the lab
  c.max_renewals = 2;
  c.timeout_ms = 1000;
  c.attempts = 3;
  return c;
}

// Puts an address in the slot without any lease task. It carries the current epoch and an hour of
// life, so confirmed_mapping() reports it until something clears it or the epoch moves.
void plant_mapping(PeerNode& node) {
  node.confirmed_mapping_slot()->set(
      {sock_addr("203.0.113.5:4000"), node.current_network_epoch(), std::chrono::steady_clock::now() + 1h});
}

TEST(MappingTasks, DisabledOrAbsentClearsAndSucceeds) {
  testing::Runtime rt;
  auto node = testing::make_node(rt);
  plant_mapping(*node);
  ASSERT_TRUE(node->confirmed_mapping());
  EXPECT_TRUE(rt.run(start_port_mapping(node, std::nullopt)));
  EXPECT_FALSE(node->confirmed_mapping());
  // Planted again because the first start cleared it; otherwise the disabled case would pass
  // without doing anything.
  plant_mapping(*node);
  auto off = pcp_config("127.0.0.1:5351");
  off.enabled = false;
  EXPECT_TRUE(rt.run(start_port_mapping(node, off)));
  EXPECT_FALSE(node->confirmed_mapping());
  EXPECT_TRUE(rt.run(stop_port_mapping(node)));  // nothing runs: ok
}

TEST(MappingTasks, SetUpFailures) {
  testing::Runtime rt;
  auto node = testing::make_node(rt);
  // A gateway that never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back below. The socket stays open and is never
  // read, so requests reach a bound port and simply get no reply.
  asio::ip::udp::socket quiet(io, sock_addr("127.0.0.1:0"));
  const std::string gateway = "127.0.0.1:" + std::to_string(quiet.local_endpoint().port());

  // Invalid configuration: its own error, before anything else.
  plant_mapping(*node);
  auto bad = pcp_config(gateway);
  bad.session_seconds = 0;
  auto invalid = rt.run(start_port_mapping(node, bad));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "mapping session/retry/lease budget invalid");
  // The planted address survives, which shows that the check ran before the slot was cleared.
  EXPECT_TRUE(node->confirmed_mapping());

  // General STUN servers never stand in for confirmation servers.
  node->set_stun_servers({sock_addr("127.0.0.1:3478")});
  auto no_pool = rt.run(start_port_mapping(node, pcp_config(gateway)));
  ASSERT_FALSE(no_pool);
  EXPECT_EQ(no_pool.error().message(), kTextNoConfirmServers);

  // One entry is enough to get past the empty-pool check, so the next start reaches the session
  // itself.
  node->set_mapping_confirm_servers({sock_addr("127.0.0.1:3478")});
  auto cfg = pcp_config(gateway);
  cfg.session_seconds = 2;
  MappingTaskTiming timing;
  timing.timings.second = 50ms;  // a 100 ms budget
  auto slow = rt.run(start_port_mapping(node, cfg, timing));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), kTextSetupBudget);
  EXPECT_FALSE(node->confirmed_mapping());
}

// A node in the LAN namespace of the lab behind miniupnpd.
class NodeMappingLab : public ::testing::Test {
 protected:
  // A machine that cannot build the lab skips the test instead of failing it, leaving the runtime
  // and node unset.
  void SetUp() override {
    std::string why;
    if (!lab_.up("nm", why)) GTEST_SKIP() << why;
    rt_.emplace();  // its threads start inside the LAN namespace
    node_ = testing::make_node(*rt_);
    node_->set_mapping_confirm_servers({port_mapping::testing::kLabStun});
  }
  // Also runs after a skipped set-up, where both resets do nothing. The node goes before the
  // runtime because its destructor may spawn a last join on the runtime's executor.
  void TearDown() override {
    node_.reset();
    rt_.reset();
    lab_.down();
  }
  // The fallback server list is made empty so that a public address among the candidates cannot
  // have come from those servers. A failed gathering is recorded as a test failure and yields an
  // empty list.
  std::vector<SocketAddr> candidates() {
    GatherOptions o;
    o.default_servers = [] { return std::vector<SocketAddr>{}; };
    auto info = rt_->run(gather_candidates(node_, signaling::QuicLink{}, o));
    EXPECT_TRUE(info) << info.error().message();
    std::vector<SocketAddr> out;
    if (info)
      for (const auto& w : info->candidates) out.push_back(puncher::from_wire_addr(w));
    return out;
  }
  bool offers(const std::vector<SocketAddr>& c, const SocketAddr& a) {
    return std::find(c.begin(), c.end(), a) != c.end();
  }

  // Declaration order matters as well: members are destroyed in reverse, so the node would go
  // first and the lab last.
  port_mapping::testing::NamespaceLabNetwork lab_;
  std::optional<testing::Runtime> rt_;
  std::shared_ptr<PeerNode> node_;
};

TEST_F(NodeMappingLab, ConfirmedMappingIsOfferedUntilTheNetworkChanges) {
  // The expected address pairs the lab's public IP with the node's own local port, so the test
  // also requires the gateway to grant the same port number outside.
  const SocketAddr mapped(port_mapping::testing::kLabPublicIp, *node_->demux_local_port());
  const auto cfg = pcp_config("192.168.77.1:5351");
  auto started = rt_->run(start_port_mapping(node_, cfg));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(node_->confirmed_mapping(), mapped);
  EXPECT_TRUE(offers(candidates(), mapped));

  // A second start replaces the lease task by a new one.
  auto restarted = rt_->run(start_port_mapping(node_, cfg));
  ASSERT_TRUE(restarted) << restarted.error().message();
  // The old task ended during the restart, and its end must not have withdrawn the address that
  // the new one recorded.
  EXPECT_EQ(node_->confirmed_mapping(), mapped);

  node_->reset_network_caches();
  EXPECT_FALSE(node_->confirmed_mapping());
  EXPECT_FALSE(offers(candidates(), mapped));
  // A network change withdraws the address but does not empty the task slot; here that is left to
  // the stop below.
  EXPECT_TRUE(node_->mapping_task().running.with([](const auto& t) { return t.has_value(); }));

  auto stopped = rt_->run(stop_port_mapping(node_));
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(node_->mapping_task().running.with([](const auto& t) { return t.has_value(); }));
}

}  // namespace
}  // namespace linkrill::node
