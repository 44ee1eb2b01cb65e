// Hole punching between real kernel NATs in the namespace lab of
// tests/lab/nat_lab.sh. Needs root; skips without it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/demux/demux.hpp"
#include "net/quic/test_support.hpp"
#include "net/stun/stun.hpp"
#include "tests/lab/lab_support.hpp"

namespace linkrill::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;
using demux::SocketAddr;

SocketAddr addr(const char* text) { return *stun::parse_socket_addr(text); }

// What the two STUN servers see of one socket bound in `host`.
std::vector<SocketAddr> mappings_seen_from(NatLab& lab, const std::string& host) {
  quic::testing::Runtime rt(1);
  demux::DemuxSocketPtr sock;
  bool entered = lab.inside(host, [&] {
    auto s = demux::bind_demux_socket(rt.executor(), SocketAddr(asio::ip::address_v6::any(), 0));
    if (s)
      sock = *s;
    else
      ADD_FAILURE() << "cannot bind in " << host << ": " << s.error().message();
  });
  EXPECT_TRUE(entered) << "cannot enter " << host;
  if (!sock) return {};
  std::vector<SocketAddr> seen;
  for (const char* server : {kLabStun1, kLabStun2}) {
    auto r = rt.run(stun::stun_probe(sock, addr(server), 1s));
    EXPECT_TRUE(r) << host << " to " << server << ": " << r.error().message();
    if (r) seen.push_back(stun::canonical_socket_addr(r->mapped));
  }
  sock.reset();
  rt.run(quic::testing::sleep(100ms));
  return seen;
}

TEST(NatLab, ConeKeepsOneMappingSymmetricMapsPerServer) {
  NatLab lab;
  std::string why;
  if (!lab.up("nl", why)) GTEST_SKIP() << why;
  ASSERT_TRUE(lab.router(1, Nat::Cone, false, why)) << why;
  ASSERT_TRUE(lab.router(2, Nat::Symmetric, false, why)) << why;
  ASSERT_TRUE(lab.host("cone", "1", why)) << why;
  ASSERT_TRUE(lab.host("sym", "2", why)) << why;
  auto pub = lab.host("pub", "public", why);
  ASSERT_TRUE(pub) << why;

  auto cone = mappings_seen_from(lab, "cone");
  ASSERT_EQ(cone.size(), 2u);
  EXPECT_EQ(cone[0].address().to_string(), "11.0.0.1");
  EXPECT_EQ(cone[0], cone[1]);

  auto sym = mappings_seen_from(lab, "sym");
  ASSERT_EQ(sym.size(), 2u);
  EXPECT_EQ(sym[0].address().to_string(), "11.0.0.2");
  EXPECT_EQ(sym[0].address(), sym[1].address());
  EXPECT_NE(sym[0].port(), sym[1].port());

  auto open = mappings_seen_from(lab, "pub");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].address().to_string(), *pub);
  EXPECT_EQ(open[0], open[1]);
}

}  // namespace
}  // namespace linkrill::testing
