/*
 * Checks the two decisions of port prediction, the NAT class and the next ports, on hand-written
 * addresses and without sockets. Small builders turn address text into probe results or a finished
 * sampling run, and tables feed these to the functions. A last test pins the predicted ports of
 * one run at chosen positions.
 */
#include "net/node/prediction.hpp"

#include <gtest/gtest.h>

namespace linkrill::node {
namespace {

// The text must be a valid address with a port, as the parse result is dereferenced at once.
SocketAddr addr_of(std::string_view text) { return *stun::parse_socket_addr(text); }

stun::StunProbeResult answer(const char* local, const char* mapped, const char* server) {
  stun::StunProbeResult r;
  r.local = addr_of(local);
  r.mapped = addr_of(mapped);
  r.server = addr_of(server);
  return r;
}

TEST(NatClassification, Table) {
  using puncher::NatKind;
  struct Case {
    const char* name;
    std::vector<stun::StunProbeResult> results;
    NatKind nat;
  };
  const char* L = "[::]:4000";
  // In the disagreeing row, local port 4000 sees 9 and 9 while 4001 sees 11 and 12, so one group
  // votes independent and the other dependent. In the split row each group holds a single server,
  // so neither votes.
  const Case cases[] = {
      {"no answers", {}, NatKind::Unknown},
      {"one server", {answer(L, "1.2.3.4:9", "5.5.5.5:3478")}, NatKind::Unknown},
      {"same mapping from two servers",
       {answer(L, "1.2.3.4:9", "5.5.5.5:3478"), answer(L, "1.2.3.4:9", "6.6.6.6:3478")}, NatKind::EndpointIndependent},
      {"mapped form counts as IPv4",
       {answer(L, "[::ffff:1.2.3.4]:9", "5.5.5.5:3478"), answer(L, "1.2.3.4:9", "[::ffff:6.6.6.6]:3478")},
       NatKind::EndpointIndependent},
      {"different ports", {answer(L, "1.2.3.4:9", "5.5.5.5:3478"), answer(L, "1.2.3.4:10", "6.6.6.6:3478")},
       NatKind::EndpointDependent},
      {"one server, two answers",
       {answer(L, "1.2.3.4:9", "5.5.5.5:3478"), answer(L, "1.2.3.4:10", "5.5.5.5:3478"),
        answer(L, "1.2.3.4:9", "6.6.6.6:3478")},
       NatKind::Unknown},
      {"groups that disagree",
       {answer(L, "1.2.3.4:9", "5.5.5.5:3478"), answer(L, "1.2.3.4:9", "6.6.6.6:3478"),
        answer("[::]:4001", "1.2.3.4:11", "5.5.5.5:3478"), answer("[::]:4001", "1.2.3.4:12", "6.6.6.6:3478")},
       NatKind::Unknown},
      {"servers split over locals give no verdict",
       {answer(L, "1.2.3.4:9", "5.5.5.5:3478"), answer("[::]:4001", "1.2.3.4:12", "6.6.6.6:3478")}, NatKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(analyse_nat_prediction(c.results), c.nat) << c.name;
}

// Mapped addresses go in as if probed in the given order. One server stands for the whole run,
// since the decision looks at the server's address family and not at which server answered.
EdmSampling samples(std::initializer_list<const char*> mapped, std::uint64_t failures = 0,
                    const char* server = "127.0.0.1:3478") {
  EdmSampling run;
  run.failures = failures;
  std::uint64_t i = 0;
  for (const char* m : mapped) run.samples.push_back({addr_of("[::]:4000"), addr_of(m), addr_of(server), i++, {}});
  return run;
}

TEST(PortPrediction, DecisionTable) {
  struct Case {
    const char* name;
    EdmSampling run;
    stun::PortAllocation alloc;
  };
  // Among the refused rows, a step of 10 is over the limit of 8, and 5001, 5002, 5004 steps by 1
  // and then by 2.
  const Case cases[] = {
      {"step 1", samples({"9.9.9.9:5001", "9.9.9.9:5002", "9.9.9.9:5003"}), stun::PortAllocation::Sequential},
      {"two samples", samples({"9.9.9.9:5001", "9.9.9.9:5002"}), stun::PortAllocation::Unknown},
      {"a failure", samples({"9.9.9.9:5001", "9.9.9.9:5002", "9.9.9.9:5003"}, 1), stun::PortAllocation::Unknown},
      {"step 10", samples({"9.9.9.9:5000", "9.9.9.9:5010", "9.9.9.9:5020"}), stun::PortAllocation::Unknown},
      {"falling", samples({"9.9.9.9:5003", "9.9.9.9:5002", "9.9.9.9:5001"}), stun::PortAllocation::Unknown},
      {"irregular", samples({"9.9.9.9:5001", "9.9.9.9:5002", "9.9.9.9:5004"}), stun::PortAllocation::Unknown},
      {"two public IPs", samples({"9.9.9.9:5001", "9.9.9.8:5002", "9.9.9.9:5003"}), stun::PortAllocation::Unknown},
      {"server of the other family",
       samples({"9.9.9.9:5001", "9.9.9.9:5002", "9.9.9.9:5003"}, 0, "[2001:db8::1]:3478"), stun::PortAllocation::Unknown},
      {"mapped form is IPv4", samples({"[::ffff:9.9.9.9]:5001", "9.9.9.9:5002", "9.9.9.9:5003"}),
       stun::PortAllocation::Sequential},
  };
  // Taken by value because the function writes its verdict into the run, and the table is const.
  for (auto c : cases) {
    auto predicted = predict_from_sampling(c.run);
    EXPECT_EQ(c.run.port_alloc, c.alloc) << c.name;
    EXPECT_EQ(predicted.empty(), c.alloc != stun::PortAllocation::Sequential) << c.name;
    EXPECT_EQ(c.run.confidence == PredictionConfidence::Low, c.alloc == stun::PortAllocation::Sequential) << c.name;
  }
}

TEST(PortPrediction, WorkedExample) {
  auto run = samples({"9.9.9.9:40001", "9.9.9.9:40003", "9.9.9.9:40005"});
  auto predicted = predict_from_sampling(run);
  EXPECT_EQ(run.delta, 2);
  // The default count of 16 gives 24 ports here: 16 upward in steps of 2, ending at 40005 + 16 * 2
  // = 40037, then 8 more that start at 40006 and end at 40020. The size is asserted first because
  // the indexes below rely on it.
  ASSERT_EQ(predicted.size(), 24u);
  EXPECT_EQ(predicted.front(), addr_of("9.9.9.9:40007"));
  EXPECT_EQ(predicted[15], addr_of("9.9.9.9:40037"));
  EXPECT_EQ(predicted[16], addr_of("9.9.9.9:40006"));
  EXPECT_EQ(predicted.back(), addr_of("9.9.9.9:40020"));
}

}  // namespace
}  // namespace linkrill::node
