/*
 * Checks the list helpers on plain data and the whole gathering against servers on loopback:
 * scripted STUN responders, two coturn processes and a rendezvous server. The scripted answers
 * steer the outcome: different mappings start the port prediction, silence leaves the class
 * unknown, and a cache reset in the middle of a probe makes the gathering fail. The fixture passes
 * an empty default server list, so a node without servers of its own probes nothing. Expected
 * counts are computed from `local_interface_addresses()`, because the number of interfaces differs
 * between machines.
 */
#include "net/node/gather.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "net/common/test_log.hpp"
#include "net/demux/demux.hpp"
#include "net/node/test_support.hpp"
#include "net/signaling/connect.hpp"
#include "net/stun/test_support.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"
#include "tests/support/stun_responder.hpp"

namespace linkrill::node {
namespace {

using namespace std::chrono_literals;
using linkrill::testing::StunReply;
using linkrill::testing::StunRequest;
using linkrill::testing::StunResponder;

// The text must parse as an address with a port; the result is used unchecked.
SocketAddr sa(std::string_view text) { return *stun::parse_socket_addr(text); }

std::vector<SocketAddr> sas(std::initializer_list<std::string_view> texts) {
  std::vector<SocketAddr> out;
  for (auto t : texts) out.push_back(sa(t));
  return out;
}

std::vector<SocketAddr> from_wire(const std::vector<puncher::WireSocketAddr>& wire) {
  std::vector<SocketAddr> out;
  for (const auto& w : wire) out.push_back(puncher::from_wire_addr(w));
  return out;
}

TEST(CandidateFilter, Rules) {
  struct Case {
    const char* name;
    std::vector<SocketAddr> in;
    std::vector<SocketAddr> out;
  };
  // Port 7 and scope 3 are set separately. The scope makes this link-local address usable, while
  // the same address without one is dropped in the first case below.
  SocketAddr scoped(asio::ip::make_address_v6("fe80::1"), 7);
  {
    auto v6 = scoped.address().to_v6();
    v6.scope_id(3);
    scoped.address(v6);
  }
  const Case cases[] = {
      {"mapped folds, link-local without scope drops, IPv6 first",
       sas({"[::ffff:1.2.3.4]:5", "1.2.3.4:5", "[fe80::1]:7", "[2001:db8::1]:9"}), sas({"[2001:db8::1]:9", "1.2.3.4:5"})},
      {"unusable dropped",
       sas({"1.2.3.4:0", "0.0.0.0:5", "224.0.0.1:5", "239.1.1.1:5", "[::]:5", "[ff02::1]:5"}), {}},
      {"loopback, private, broadcast kept",
       sas({"127.0.0.1:5", "10.0.0.1:5", "255.255.255.255:5", "[::1]:5"}),
       sas({"[::1]:5", "127.0.0.1:5", "10.0.0.1:5", "255.255.255.255:5"})},
      {"link-local with a scope kept", {scoped}, {scoped}},
      {"alternates, the longer list continues alone",
       sas({"[::1]:1", "[::1]:2", "[::1]:3", "1.1.1.1:1"}), sas({"[::1]:1", "1.1.1.1:1", "[::1]:2", "[::1]:3"})},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_candidate_addr(c.in), c.out) << c.name;

  // With IPv4 only, each round adds one address, so the first 20 of the 25 must come back in their
  // input order.
  std::vector<SocketAddr> many;
  for (int i = 1; i <= 25; ++i) many.push_back(sa("10.0.0." + std::to_string(i) + ":5"));
  EXPECT_EQ(filter_candidate_addr(many), std::vector<SocketAddr>(many.begin(), many.begin() + 20));
}

TEST(CandidateLists, PushUniqueAndInterleave) {
  // Exact equality: an IPv4 address and its IPv4-mapped form are two entries.
  std::vector<SocketAddr> list = sas({"1.2.3.4:5"});
  push_unique_candidate(list, sa("1.2.3.4:5"));
  push_unique_candidate(list, std::nullopt);
  push_unique_candidate(list, sa("[::ffff:1.2.3.4]:5"));
  // The port is part of the comparison, so the same address with port 6 is a new entry.
  push_unique_candidate(list, sa("1.2.3.4:6"));
  EXPECT_EQ(list, sas({"1.2.3.4:5", "[::ffff:1.2.3.4]:5", "1.2.3.4:6"}));

  struct Case {
    std::vector<SocketAddr> a, b;
    std::optional<SocketAddr> extra;
    std::vector<SocketAddr> out;
  };
  const auto A = sa("1.0.0.1:1"), B = sa("1.0.0.2:1"), C = sa("1.0.0.3:1"), D = sa("1.0.0.4:1");
  // The third case drops `extra` because the list already holds it; the fourth shows that repeats
  // within a single list collapse too.
  const Case cases[] = {
      {{A, B, C}, {B, D}, std::nullopt, {A, B, D, C}},
      {{}, {B, D}, A, {B, D, A}},
      {{A}, {}, A, {A}},
      {{A, A}, {A}, std::nullopt, {A}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_candidates(c.a, c.b, c.extra), c.out);
}

TEST(CandidateLists, InterfaceAddressesIncludeLoopback) {
  auto addrs = local_interface_addresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), asio::ip::make_address("127.0.0.1")), addrs.end());
  // Compares each pair once, since the function promises no repeats.
  for (std::size_t i = 0; i < addrs.size(); ++i)
    for (std::size_t j = i + 1; j < addrs.size(); ++j) EXPECT_NE(addrs[i], addrs[j]);
}

// ---------------------------------------------------------------------------

class Gathering : public ::testing::Test {
 protected:
  // `initial` is the STUN server list given at construction. EXPECT is used because ASSERT works
  // only in functions that return void.
  std::shared_ptr<PeerNode> node(std::vector<SocketAddr> initial = {}) {
    auto identity = transport::generate_identity();
    EXPECT_TRUE(identity);
    auto n = build_node_endpoint(rt.executor(), *identity, std::move(initial));
    EXPECT_TRUE(n) << n.error().message();
    rt.watch(*n);
    return *n;
  }
  // The short STUN budget limits how long the tests with silent servers take. The default link
  // stands for no signalling connection, so no observed address is added.
  Result<puncher::CandidateInfo> gather(const std::shared_ptr<PeerNode>& n,
                                        signaling::SignalingLink link = signaling::QuicLink{}) {
    GatherOptions o;
    o.stun_budget = 300ms;
    o.default_servers = [] { return std::vector<SocketAddr>{}; };
    return rt.run(gather_candidates(n, std::move(link), o));
  }
  // Port 0 lets the system pick a free port, so several responders can run at once; tests read the
  // real one from `address()`.
  static std::unique_ptr<StunResponder> responder(StunResponder::Handler h = {}) {
    auto r = StunResponder::start(sa("127.0.0.1:0"), std::move(h));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  // Answers every request with `mapped`.
  static StunResponder::Handler answer(SocketAddr mapped) {
    // The reply carries the request's id, by which STUN matches an answer to its question.
    return [mapped](const StunRequest& q) {
      return std::vector<StunReply>{{StunResponder::binding_success(q.id, mapped)}};
    };
  }
  // Receives requests but sends nothing back, so a probe can end only by running out of time.
  static StunResponder::Handler silent() {
    return [](const StunRequest&) { return std::vector<StunReply>{}; };
  }
  testing::Runtime rt;
};

// Once an address that is not native IPv6 has appeared, a later native one is a failure. `ordered`
// is the length of the part to check, as the observed address is appended after the ordering.
void expect_ipv6_first(const std::vector<SocketAddr>& c, std::size_t ordered) {
  bool seen_v4 = false;
  for (std::size_t i = 0; i < ordered; ++i) {
    if (!stun::is_native_ipv6(c[i])) seen_v4 = true;
    else EXPECT_FALSE(seen_v4) << "IPv6 candidate after an IPv4 one at " << i;
  }
}

TEST_F(Gathering, WithoutServersOnlyHostAndLoopback) {
  auto probed = responder();
  auto n = node({probed->address()});
  n->set_stun_servers({});  // present but empty wins over the construction list
  linkrill::testing::LogCapture logs;
  auto info = gather(n);
  ASSERT_TRUE(info) << info.error().message();
  // The responder from the construction list must stay untouched, which proves that the empty list
  // replaced it.
  EXPECT_EQ(probed->requests(), 0u);
  EXPECT_EQ(info->nat, puncher::NatKind::Unknown);
  EXPECT_EQ(info->port_alloc, puncher::PortAllocation::Unknown);
  EXPECT_TRUE(info->predicted.empty());
  // With no servers the whole probe step is skipped, including its warning about failed probes.
  EXPECT_EQ(logs.text().find("STUN"), std::string::npos);
  auto c = from_wire(info->candidates);
  const std::uint16_t port = *n->demux_local_port();
  // The two extra entries are the loopback addresses that are always appended.
  EXPECT_EQ(c.size(), local_interface_addresses().size() + 2);
  // 127.0.0.1 is an interface address and a loopback candidate too.
  EXPECT_EQ(std::count(c.begin(), c.end(), SocketAddr(asio::ip::make_address("127.0.0.1"), port)), 2);
  // Once or more, because a machine without IPv6 on its loopback interface has only the appended
  // entry.
  EXPECT_EQ(std::count(c.begin(), c.end(), SocketAddr(asio::ip::make_address("::1"), port)) >= 1, true);
  expect_ipv6_first(c, c.size());
}

TEST_F(Gathering, TwoCoturnServersSeeOneMapping) {
  // The process id keeps test runs at the same time out of each other's directories.
  auto dir = std::filesystem::temp_directory_path() / ("gather-coturn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  auto a = stun::testing::Coturn::start(dir / "a");
  auto b = stun::testing::Coturn::start(dir / "b");
  ASSERT_TRUE(a && b) << "turnserver could not be started";
  // Nothing translates addresses on loopback, so both servers see the node's real port and the
  // class must come out as independent of the endpoint.
  const SocketAddr sa_a(asio::ip::make_address("127.0.0.1"), a->port());
  const SocketAddr sa_b(asio::ip::make_address("127.0.0.1"), b->port());
  // coturn needs a moment to listen: wait until both answer a plain probe.
  auto probe_sock = demux::bind_demux_socket(rt.executor(), SocketAddr(asio::ip::address_v6::any(), 0));
  ASSERT_TRUE(probe_sock);
  for (const auto& s : {sa_a, sa_b}) {
    bool up = false;
    // Up to 50 tries of 100 ms, so a server gets about 5 s at most to come up.
    for (int i = 0; i < 50 && !up; ++i) up = rt.run(stun::stun_probe(*probe_sock, s, 100ms)).has_value();
    ASSERT_TRUE(up);
  }
  // Waiting used a socket of its own, so the node's socket has sent nothing yet when the gathering
  // starts.
  probe_sock->reset();

  auto n = node({sa_a, sa_b});
  linkrill::testing::LogCapture logs;
  auto info = gather(n);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->nat, puncher::NatKind::EndpointIndependent);
  EXPECT_TRUE(info->predicted.empty());
  auto text = logs.text();
  EXPECT_NE(text.find("STUN 最快 127.0.0.1:"), std::string::npos) << text;
  // The mapped port in the log must be the node's own, which shows that the probe left from the
  // node's socket.
  EXPECT_NE(text.find("反射 127.0.0.1:" + std::to_string(*n->demux_local_port()) + ")"), std::string::npos) << text;
  EXPECT_EQ(text.find("EDM预测采样"), std::string::npos);
  // The servers stop before the directories they work in are removed.
  a.reset();
  b.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(Gathering, DifferentMappingsPredictTheNextPorts) {
  // Two servers that report ports 6000 and 6001 for one socket make the mapping depend on the
  // destination.
  auto s1 = responder(answer(sa("127.0.0.2:6000")));
  auto s2 = responder(answer(sa("127.0.0.2:6001")));
  // Prediction servers hand out 5001, 5002, 5003 in the order they are asked.
  auto next = std::make_shared<std::atomic<int>>(5001);
  // The three responders share one atomic counter, so whichever is asked first hands out 5001 and
  // the samples rise by one even though separate servers give them.
  auto sequential = [next](const StunRequest& q) {
    auto mapped = SocketAddr(asio::ip::make_address("127.0.0.3"), static_cast<std::uint16_t>(next->fetch_add(1)));
    return std::vector<StunReply>{{StunResponder::binding_success(q.id, mapped)}};
  };
  auto p1 = responder(sequential), p2 = responder(sequential), p3 = responder(sequential);
  auto n = node({s1->address(), s2->address()});
  // These must differ from the node's STUN servers, which the same gathering has already contacted
  // by the time the prediction starts.
  n->set_prediction_servers({p1->address(), p2->address(), p3->address()});
  linkrill::testing::LogCapture logs;
  auto info = gather(n);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->nat, puncher::NatKind::EndpointDependent);
  EXPECT_EQ(info->port_alloc, puncher::PortAllocation::Sequential);
  auto predicted = from_wire(info->predicted);
  // 5004..5019, then of the one-below ports only 5003 is new.
  ASSERT_EQ(predicted.size(), 17u);
  EXPECT_EQ(predicted.front(), sa("127.0.0.3:5004"));
  EXPECT_EQ(predicted[15], sa("127.0.0.3:5019"));
  EXPECT_EQ(predicted[16], sa("127.0.0.3:5003"));
  auto c = from_wire(info->candidates);
  // The forecast adds to the mappings seen by the probes and does not replace them.
  EXPECT_NE(std::find(c.begin(), c.end(), sa("127.0.0.2:6000")), c.end());
  EXPECT_NE(std::find(c.begin(), c.end(), sa("127.0.0.2:6001")), c.end());
  EXPECT_NE(logs.text().find("EDM预测采样: Sequential, 置信度 Low, 复用跳过 0"), std::string::npos) << logs.text();

  // The socket has sent to every prediction server now: all are skipped.
  auto again = gather(n);
  ASSERT_TRUE(again);
  // Without a fresh sample there is nothing to extend, so the allocation falls back to unknown
  // although the gathering still succeeds.
  EXPECT_EQ(again->port_alloc, puncher::PortAllocation::Unknown);
  EXPECT_TRUE(again->predicted.empty());
  EXPECT_NE(logs.text().find("EDM预测采样: Unknown, 置信度 Unknown, 复用跳过 3"), std::string::npos) << logs.text();
}

TEST_F(Gathering, SilentServersLeaveLocalCandidates) {
  auto s1 = responder(silent()), s2 = responder(silent());
  // The first server is listed twice, so a repeated entry is covered as well.
  auto n = node({s1->address(), s2->address(), s1->address()});
  linkrill::testing::LogCapture logs;
  auto info = gather(n);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->nat, puncher::NatKind::Unknown);
  auto text = logs.text();
  const std::string warning = "所有 STUN 服务器探测失败（继续仅用本地候选）";
  ASSERT_NE(text.find(warning), std::string::npos);
  // Searching again from just past the first match shows that the warning comes once per
  // gathering, not once per server.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
  EXPECT_EQ(from_wire(info->candidates).size(), local_interface_addresses().size() + 2);
}

TEST_F(Gathering, NetworkChangeDuringGatheringFails) {
  // The responder's thread waits until the node exists; a plain shared_ptr would be read there while the
  // main thread is still assigning it.
  std::promise<std::shared_ptr<PeerNode>> made;
  // The future is shared because the handler may run for several requests, and a plain future can
  // be read only once.
  auto changing = responder([ready = made.get_future().share()](const StunRequest& q) {
    // The reset happens before the answer is sent, so it falls between the two epoch readings. The
    // answer itself is valid, which leaves the changed epoch as the only reason to fail.
    ready.get()->reset_network_caches();
    return std::vector<StunReply>{{StunResponder::binding_success(q.id, q.from)}};
  });
  auto n = node({changing->address()});
  made.set_value(n);
  auto info = gather(n);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), kTextGatherEpochChanged);
}

TEST_F(Gathering, SignallingObservedAddressComesLast) {
  linkrill::testing::RendezvousOptions ro;
  // A documentation address that no interface should have, so it cannot be dropped as a repeat of
  // another candidate.
  ro.observed_override = "198.51.100.7:4242";
  auto hub = linkrill::testing::RendezvousServer::start(rt.executor(), ro);
  ASSERT_TRUE(hub) << hub.error().message();
  auto n = node();
  // Connects through the node's own endpoint, so the link shares its UDP port; the observed
  // address is used only under that condition.
  auto link = rt.run(signaling::connect_via_shared_endpoint(n->endpoint(), (*hub)->target(), (*hub)->fingerprint(),
                                                            std::nullopt, n->identity()));
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_EQ(link->local_port, n->demux_local_port().value());
  // The hub must know the node before it can be asked what address it saw.
  ASSERT_TRUE(rt.run((*hub)->wait_for_node(n->identity().fingerprint)));
  auto info = gather(n, *link);
  ASSERT_TRUE(info) << info.error().message();
  auto c = from_wire(info->candidates);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), sa("198.51.100.7:4242"));
  // The last entry is left out, as it is placed there whatever its family.
  expect_ipv6_first(c, c.size() - 1);

  // A text that is no address costs only that candidate; so does a link over
  // another socket.
  (*hub)->set_observed_override("not an address");
  auto plain = gather(n, *link);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->candidates.size(), info->candidates.size() - 1);
  // A copy of the link with only the port changed. The valid override is back in place before the
  // next gathering, so the port alone explains the missing candidate.
  auto other = *link;
  other.local_port = static_cast<std::uint16_t>(*n->demux_local_port() + 1);
  (*hub)->set_observed_override("198.51.100.7:4242");
  auto skipped = gather(n, other);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->candidates.size(), info->candidates.size() - 1);

  // The link ends before the node and the hub go.
  link->connection->close(0, "signal closed");
  // Waits for both ends to see the close before the node and the hub are destroyed.
  EXPECT_TRUE(rt.run((*hub)->wait_for_closed(1)));
  EXPECT_TRUE(testing::wait_closed(rt, link->connection));
  *link = signaling::QuicLink{};
  n.reset();
  hub->reset();
  // Keeps the runtime going a little longer, so that work left by the node and the hub can finish
  // on it.
  rt.run(quic::testing::sleep(300ms));
}

}  // namespace
}  // namespace linkrill::node
