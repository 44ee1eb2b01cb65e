/*
 * Checks the gateway policy, the message layouts and the UDP exchange, from plain function calls
 * up to a loopback round trip. The table tests start from one valid policy or reply and change it
 * per case, so a failing case name points at a single rule. Expected error texts are compared in
 * full, which ties these tests to the wording in the parsers and the policy check. The reply
 * builders serve the table tests, and the PCP one also feeds the mock gateway, so its defaults
 * must keep matching the request that the transaction fixture sends.
 */
#include "net/port_mapping/gateway.hpp"

#include <gtest/gtest.h>

#include "net/port_mapping/test_support.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Endpoint ep(const char* addr, std::uint16_t port) { return {asio::ip::make_address(addr), port}; }

// Baseline that passes every check; the cases then break it. Lease and maximum are both 120, so a
// lease of 121 fails on the policy's own maximum while still far below 86400.
MappingPolicy good_policy() {
  MappingPolicy p;
  p.enabled = true;
  p.gateway = ep("127.0.0.1", 5351);
  p.protocol = GatewayProtocol::Pcp;
  p.lease_seconds = 120;
  p.max_lease_seconds = 120;
  p.attempts = 2;
  p.timeout = 1s;
  p.max_renewals = 8;
  return p;
}

// Order shows in the "disabled" case: a default policy also lacks a gateway and has zero lease,
// attempts and timeout, yet the disabled message must be the one reported.
TEST(MappingPolicy, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(MappingPolicy&)> edit;
    const char* error;  // nullptr: passes
  };
  // Limits are tested on both sides: 86400 passes and 86401 fails, 32 renewals pass and 33 fail.
  // The 86401 case raises the maximum as well, so the fixed limit must refuse it and not the
  // lease-to-maximum comparison. The 5s+1ns case fails only if the timeout is compared without
  // rounding to a coarser unit.
  const std::vector<Case> cases = {
      {"valid loopback", [](MappingPolicy&) {}, nullptr},
      {"disabled beats everything",
       [](MappingPolicy& p) { p = MappingPolicy{}; }, "port mapping disabled"},
      {"no gateway", [](MappingPolicy& p) { p.gateway.reset(); }, "explicit gateway required"},
      {"port 0", [](MappingPolicy& p) { p.gateway = ep("127.0.0.1", 0); }, "invalid gateway"},
      {"v4 any", [](MappingPolicy& p) { p.gateway = ep("0.0.0.0", 5351); }, "invalid gateway"},
      {"v4 multicast", [](MappingPolicy& p) { p.gateway = ep("239.1.1.1", 5351); }, "invalid gateway"},
      {"v6 any", [](MappingPolicy& p) { p.gateway = ep("::", 5351); }, "invalid gateway"},
      {"v6 multicast", [](MappingPolicy& p) { p.gateway = ep("ff02::1", 5351); }, "invalid gateway"},
      {"real gateway refused", [](MappingPolicy& p) { p.gateway = ep("192.168.1.1", 5351); },
       "only loopback mock gateway permitted"},
      {"real gateway allowed",
       [](MappingPolicy& p) {
         // The address is the one refused in the case before; only the flag differs, so the flag
         // alone must lift the refusal.
         p.gateway = ep("192.168.1.1", 5351);
         p.allow_real_gateway = true;
       },
       nullptr},
      {"v6 loopback pcp", [](MappingPolicy& p) { p.gateway = ep("::1", 5351); }, nullptr},
      {"natpmp over v6",
       [](MappingPolicy& p) {
         // The same IPv6 loopback gateway passes with PCP just above, which leaves the protocol as
         // the sole reason for the error.
         p.gateway = ep("::1", 5351);
         p.protocol = GatewayProtocol::NatPmp;
       },
       "NAT-PMP requires IPv4"},
      {"lease 0", [](MappingPolicy& p) { p.lease_seconds = 0; },
       "lease must be bounded to 1..86400 seconds"},
      {"lease above max", [](MappingPolicy& p) { p.lease_seconds = 121; },
       "lease must be bounded to 1..86400 seconds"},
      {"lease 86400", [](MappingPolicy& p) { p.lease_seconds = p.max_lease_seconds = 86400; }, nullptr},
      {"lease 86401", [](MappingPolicy& p) { p.lease_seconds = p.max_lease_seconds = 86401; },
       "lease must be bounded to 1..86400 seconds"},
      {"attempts 0", [](MappingPolicy& p) { p.attempts = 0; }, "invalid bounded retry/renewal policy"},
      {"attempts 6", [](MappingPolicy& p) { p.attempts = 6; }, "invalid bounded retry/renewal policy"},
      {"timeout 0", [](MappingPolicy& p) { p.timeout = 0s; }, "invalid bounded retry/renewal policy"},
      {"timeout 5s", [](MappingPolicy& p) { p.timeout = 5s; }, nullptr},
      {"timeout 5s+1ns", [](MappingPolicy& p) { p.timeout = 5s + 1ns; },
       "invalid bounded retry/renewal policy"},
      {"32 renewals", [](MappingPolicy& p) { p.max_renewals = 32; }, nullptr},
      {"33 renewals", [](MappingPolicy& p) { p.max_renewals = 33; },
       "invalid bounded retry/renewal policy"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    auto p = good_policy();
    c.edit(p);
    auto r = check_mapping_policy(p);
    if (c.error) {
      // A fatal assertion returns from the whole test, so the first case with the wrong outcome
      // also stops the cases after it. It also guards the next line, which reads the error.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // On success the check hands back the configured gateway itself, unchanged.
      EXPECT_EQ(*r, *p.gateway) << c.name;
    }
  }
}

TEST(GatewayMessages, GoldenRequests) {
  EXPECT_EQ(Bytes(kNatPmpPublicAddressRequest.begin(), kNatPmpPublicAddressRequest.end()), (Bytes{0, 0}));
  // The two bytes of each port differ, so a swapped byte order would show. The lifetime 7200 is
  // 0x1c20 and fills the last four bytes, high byte first.
  auto nat = build_natpmp_request(0x1234, 0xabcd, 7200);
  EXPECT_EQ(Bytes(nat.begin(), nat.end()),
            (Bytes{0, 1, 0, 0, 0x12, 0x34, 0xab, 0xcd, 0x00, 0x00, 0x1c, 0x20}));

  Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto pcp = build_pcp_map_request(asio::ip::make_address("192.0.2.7"), nonce, 40000, 40001, 120);
  // Starting from zeros makes the comparison cover the bytes not set below too: the reserved ones
  // and the 16 bytes from offset 44 must be sent as zero.
  Bytes want(60, 0);
  want[0] = 2;
  want[1] = 1;
  want[7] = 120;
  want[18] = want[19] = 0xff;
  want[20] = 0xc0; want[21] = 0x00; want[22] = 0x02; want[23] = 0x07;
  std::copy(nonce.begin(), nonce.end(), want.begin() + 24);
  want[36] = 17;
  want[40] = 0x9c; want[41] = 0x40;  // 40000
  want[42] = 0x9c; want[43] = 0x41;  // 40001
  EXPECT_EQ(Bytes(pcp.begin(), pcp.end()), want);

  auto pcp6 = build_pcp_map_request(asio::ip::make_address("2001:db8::5"), nonce, 1, 1, 0);
  auto v6 = asio::ip::make_address_v6("2001:db8::5").to_bytes();
  // An IPv6 client fills the same 16 bytes directly, with no mapping prefix.
  EXPECT_TRUE(std::equal(v6.begin(), v6.end(), pcp6.begin() + 8));
  EXPECT_EQ(pcp6[4] | pcp6[5] | pcp6[6] | pcp6[7], 0);  // lifetime 0 = delete
}

// Builds a valid 16-byte mapping reply with result 0 and epoch 0x1000. Numbers are big-endian:
// internal port 4000 is 0x0fa0, so byte 8 holds 0x0f and byte 9 holds 0xa0.
Bytes natpmp_reply(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime) {
  Bytes r{0, 0x81, 0, 0, 0, 0, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  r[8] = internal >> 8; r[9] = internal & 0xff;
  r[10] = external >> 8; r[11] = external & 0xff;
  // The shifts run 24, 16, 8, 0, and storing into a byte keeps the low eight bits; a lifetime of
  // 60 gives 0, 0, 0, 0x3c.
  for (int i = 0; i < 4; ++i) r[12 + i] = lifetime >> (24 - 8 * i);
  return r;
}

TEST(GatewayMessages, NatPmpReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::uint32_t requested;
    const char* error;
  };
  // Takes the reply by value, so each case alters its own copy and `ok` stays valid for the
  // others.
  auto edit = [](Bytes b, std::size_t i, std::uint8_t v) { b[i] = v; return b; };
  auto ok = natpmp_reply(4000, 5000, 60);
  // One byte less and one byte more than 16: the length must match exactly, and trailing data is
  // not ignored.
  Bytes short15(ok.begin(), ok.end() - 1), long17 = ok;
  long17.push_back(0);
  const char* s1 = "invalid NAT-PMP response/result/internal-port";
  const char* s3 = "unbounded or inconsistent granted lease";
  // The call below fixes the maximum lease at 60. The "above max" case therefore requests 200, so
  // that a grant of 100 gets past the request limit and fails on the maximum. A requested lifetime
  // of 0 means deletion: the reply must then carry lifetime 0, and an external port of 0 is
  // accepted. Setting byte 9 to 0xa1 turns port 4000 into 4001.
  const std::vector<Case> cases = {
      {"valid", ok, 60, nullptr},
      {"15 bytes", short15, 60, s1},
      {"17 bytes", long17, 60, s1},
      {"version", edit(ok, 0, 1), 60, s1},
      {"opcode", edit(ok, 1, 0x80), 60, s1},
      {"result code", edit(ok, 3, 2), 60, s1},
      {"internal port", edit(ok, 9, 0xa1), 60, s1},
      {"external port 0", natpmp_reply(4000, 0, 60), 60, "NAT-PMP external port is zero"},
      {"lifetime above requested", natpmp_reply(4000, 5000, 61), 60, s3},
      {"lifetime 0 when requested", natpmp_reply(4000, 5000, 0), 60, s3},
      {"lifetime above max", natpmp_reply(4000, 5000, 100), 200, s3},
      {"deletion with lifetime 1", natpmp_reply(4000, 5000, 1), 0, s3},
      {"deletion with external port 0", natpmp_reply(4000, 0, 0), 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_natpmp_response(c.reply, 4000, c.requested, 60);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // The result can be read without another assertion, because the "valid" case passed the same
  // input and would have ended the test on failure.
  auto r = parse_natpmp_response(ok, 4000, 60, 60);
  EXPECT_EQ(r->epoch, 0x1000u);
  EXPECT_EQ(r->external_port, 5000);
  EXPECT_EQ(r->lifetime, 60u);
  // A NAT-PMP mapping reply has no address field; the public address comes from a separate
  // request.
  EXPECT_FALSE(r->external_address);
}

// The last byte differs from the rest, and the "nonce last byte" case changes just that one, which
// catches a comparison that stops short of twelve bytes.
const Nonce kNonce{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 7};

// Builds a valid 60-byte MAP reply that answers a request made with kNonce. Lifetime sits at bytes
// 4..7, epoch at 8..11, nonce at 24..35, ports at 40..43 and the external address at 44..59.
Bytes pcp_reply(std::uint32_t lifetime, std::uint16_t external, const char* addr,
                std::uint16_t internal = 4000) {
  Bytes r(60, 0);
  r[0] = 2;
  r[1] = 0x81;
  for (int i = 0; i < 4; ++i) r[4 + i] = lifetime >> (24 - 8 * i);
  r[11] = 42;  // epoch
  std::copy(kNonce.begin(), kNonce.end(), r.begin() + 24);
  r[36] = 17;
  r[40] = internal >> 8; r[41] = internal & 0xff;
  r[42] = external >> 8; r[43] = external & 0xff;
  auto a = asio::ip::make_address(addr);
  auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto b = v6.to_bytes();
  std::copy(b.begin(), b.end(), r.begin() + 44);
  return r;
}

TEST(GatewayMessages, PcpReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::uint32_t requested;
    const char* error;
  };
  auto edit = [](Bytes b, std::size_t i, std::uint8_t v) { b[i] = v; return b; };
  auto ok = pcp_reply(60, 5000, "203.0.113.9");
  const char* s1 = "invalid PCP MAP response/version/result/length";
  const char* s2 = "PCP nonce/protocol/internal-port mismatch";
  Bytes long61 = ok;
  long61.push_back(0);
  // The two messages separate the stages: s1 covers the header and length, s2 the later reserved
  // bytes and the fields that tie a reply to its request. Deletion differs from NAT-PMP: external
  // port 0 is refused even with lifetime 0, while the address :: is accepted then and refused for
  // a live mapping.
  const std::vector<Case> cases = {
      {"valid", ok, 60, nullptr},
      {"61 bytes", long61, 60, s1},
      {"version", edit(ok, 0, 1), 60, s1},
      {"not a response", edit(ok, 1, 0x01), 60, s1},
      {"reserved byte 2", edit(ok, 2, 1), 60, s1},
      {"result code", edit(ok, 3, 8), 60, s1},
      {"reserved 12..24", edit(ok, 20, 1), 60, s2},
      {"reserved 37..40", edit(ok, 39, 1), 60, s2},
      {"nonce last byte", edit(ok, 35, 8), 60, s2},
      {"protocol tcp", edit(ok, 36, 6), 60, s2},
      {"internal port", pcp_reply(60, 5000, "203.0.113.9", 4001), 60, s2},
      {"lifetime above requested", pcp_reply(61, 5000, "203.0.113.9"), 60, "unbounded or inconsistent granted lease"},
      {"external port 0", pcp_reply(60, 0, "203.0.113.9"), 60, "PCP external port is zero"},
      {"deletion external port 0", pcp_reply(0, 0, "::"), 0, "PCP external port is zero"},
      {"deletion address ::", pcp_reply(0, 5000, "::"), 0, nullptr},
      {"unspecified v4", pcp_reply(60, 5000, "0.0.0.0"), 60, "invalid PCP external address"},
      {"multicast v4", pcp_reply(60, 5000, "224.0.0.1"), 60, "invalid PCP external address"},
      {"unspecified v6", pcp_reply(60, 5000, "::"), 60, "invalid PCP external address"},
      {"multicast v6", pcp_reply(60, 5000, "ff05::2"), 60, "invalid PCP external address"},
  };
  for (const auto& c : cases) {
    auto r = parse_pcp_map_response(c.reply, kNonce, 4000, c.requested, 60);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  auto r = parse_pcp_map_response(ok, kNonce, 4000, 60, 60);
  EXPECT_EQ(r->epoch, 42u);
  EXPECT_EQ(*r->external_address, asio::ip::make_address("203.0.113.9"));  // unmapped to IPv4
  // A native IPv6 address must stay IPv6; only mapped ones are turned back into IPv4.
  auto v6 = parse_pcp_map_response(pcp_reply(60, 5000, "2001:db8::1"), kNonce, 4000, 60, 60);
  EXPECT_TRUE(v6->external_address->is_v6());
}

// Reads two digits per byte. An odd digit at the end is dropped, and a pair without any hex digit
// makes std::stoi throw.
Bytes from_hex_text(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Replies captured from miniupnpd 2.3.1 (port 40123, lifetime 120, nonce 01..0c).
TEST(GatewayMessages, MiniupnpdReplies) {
  Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto address = natpmp_public_address_of(from_hex_text("00800000000000350b000001"));
  EXPECT_EQ(address, asio::ip::make_address_v4("11.0.0.1"));
  // 9cbb is 40123, for the internal and then the external port, and the closing 00000078 is the
  // lifetime of 120.
  auto nat_map = parse_natpmp_response(from_hex_text("00810000000000359cbb9cbb00000078"), 40123, 120, 120);
  ASSERT_TRUE(nat_map) << nat_map.error().message();
  EXPECT_EQ(nat_map->external_port, 40123);
  EXPECT_EQ(nat_map->lifetime, 120u);
  // A deletion answer with external port and lifetime both zero; this is the form that the
  // zero-port exception for NAT-PMP deletions lets through.
  EXPECT_TRUE(parse_natpmp_response(from_hex_text("00810000000000359cbb000000000000"), 40123, 0, 120));
  // Everything after the first eight bytes. The replies below share it and differ only in the
  // lifetime that ends their head.
  const std::string pcp_tail = "000000350000000000000000000000000102030405060708090a0b0c110000009cbb9cbb"
                               "00000000000000000000ffff0b000001";
  auto pcp_map = parse_pcp_map_response(from_hex_text("0281000000000078" + pcp_tail), nonce, 40123, 120, 120);
  ASSERT_TRUE(pcp_map) << pcp_map.error().message();
  EXPECT_EQ(*pcp_map->external_address, asio::ip::make_address("11.0.0.1"));
  EXPECT_EQ(pcp_map->epoch, 0x35u);
  // The tail still names port 40123, so this deletion reply satisfies the PCP rule against
  // external port 0.
  EXPECT_TRUE(parse_pcp_map_response(from_hex_text("0281000000000000" + pcp_tail), nonce, 40123, 0, 120));
  // miniupnpd grants at least its minimum lifetime: above the request it is refused.
  auto longer = parse_pcp_map_response(from_hex_text("0281000000000078" + pcp_tail), nonce, 40123, 60, 120);
  // The grant of 120 is within the maximum of 120, so the refusal comes from the requested 60
  // alone.
  EXPECT_EQ(longer.error().message(), "unbounded or inconsistent granted lease");
}

// The client socket is bound here, to a free loopback port, because the transaction itself does
// not bind. It is declared after the io_context it uses, and so is destroyed before it.
struct TransactionTest : ::testing::Test {
  asio::io_context io;
  asio::ip::udp::socket client{io, Endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  MappingPolicy policy_for(const Endpoint& gw, std::uint8_t attempts, std::chrono::milliseconds t) {
    auto p = good_policy();
    p.gateway = gw;
    p.attempts = attempts;
    p.timeout = t;
    // The lease matches the 60 seconds that transact() requests and that the mock replies grant.
    p.lease_seconds = p.max_lease_seconds = 60;
    return p;
  }
  // Port 4000, lifetime 60 and kNonce are what pcp_reply(60, ...) answers by default. Change them
  // together, or good replies will be refused as mismatches.
  Result<GatewayReply> transact(const MappingPolicy& p) {
    return testing::run_sync(io, gateway_transaction(client, p, 4000, 4000, 60,
                                                     PcpRequestFields{asio::ip::make_address("127.0.0.1"), kNonce}));
  }
};

TEST_F(TransactionTest, SilentGatewayUsesEveryAttempt) {
  testing::MockGateway gw(io, [](const Bytes&) { return std::vector<Bytes>{}; });
  auto t0 = std::chrono::steady_clock::now();
  auto r = transact(policy_for(gw.endpoint(), 3, 60ms));
  // Three attempts of 60 ms each give at least 180 ms. There is no upper bound, so a slow machine
  // does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 180ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mapping transaction failed: gateway timeout");
  // Fatal, because the next line indexes into the list.
  ASSERT_EQ(gw.received.size(), 3u);
  EXPECT_EQ(gw.received[0], gw.received[2]);  // the same bytes each attempt
}

TEST_F(TransactionTest, ReplyFromAnotherPortIgnored) {
  asio::ip::udp::socket stranger(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  testing::MockGateway gw(io, [&](const Bytes&) {
    // The stranger sends before the handler returns the real reply. Its datagram is valid in every
    // field, so only the source port can give it away; external ports 5000 and 6000 show which
    // reply was used.
    stranger.send_to(asio::buffer(pcp_reply(60, 5000, "203.0.113.9")), client.local_endpoint());
    return std::vector<Bytes>{pcp_reply(60, 6000, "203.0.113.9")};
  });
  // With a single attempt, a transaction that gave up on the foreign datagram could not recover by
  // retrying.
  auto r = transact(policy_for(gw.endpoint(), 1, 2000ms));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->external_port, 6000);
}

TEST_F(TransactionTest, BadReplyThenRetrySucceeds) {
  int n = 0;
  testing::MockGateway gw(io, [&](const Bytes&) {
    // A lifetime of 61 exceeds the requested 60, so this reply is refused, yet the refusal must
    // not end the transaction while an attempt remains.
    if (++n == 1) return std::vector<Bytes>{pcp_reply(61, 5000, "203.0.113.9")};
    return std::vector<Bytes>{pcp_reply(60, 5000, "203.0.113.9")};
  });
  auto r = transact(policy_for(gw.endpoint(), 2, 50ms));
  ASSERT_TRUE(r) << r.error().message();
  // Exactly two requests: the bad reply used up the first attempt, and the good one ended the
  // exchange.
  EXPECT_EQ(gw.received.size(), 2u);
}

}  // namespace
}  // namespace linkrill::port_mapping
