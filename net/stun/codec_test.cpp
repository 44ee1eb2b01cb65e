/*
 * Tests the request builder, the response parser and the address and port helpers without opening
 * a socket. Small builders assemble messages byte by byte and can be told to write a false length,
 * which lets a table row break one rule while the rest of the message stays valid. Most tests walk
 * such a table of inputs and expected results; one instead feeds the parser generated datagrams.
 * The expected error texts are compared in full, so rewording a message in the parser means
 * changing the table too.
 */
#include <random>

#include <gtest/gtest.h>

#include "net/stun/stun.hpp"
#include "tests/support/stun_responder.hpp"

namespace linkrill::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;

// The id that the builders write by default and the parser is told to expect. Its twelve different
// bytes would expose a shifted or partial copy.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

SocketAddr ep(const char* ip, std::uint16_t port) { return SocketAddr(make_address(ip), port); }

// High byte first, the network order of the 16-bit fields.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}

// An attribute: type, length, value, padding to a multiple of 4.
Bytes attr(std::uint16_t type, const Bytes& value, std::optional<std::uint16_t> len = std::nullopt) {
  Bytes b;
  put16(b, type);
  // A given `len` changes only the announced length, never the bytes that follow, so an attribute
  // can claim more than it holds.
  put16(b, len.value_or(static_cast<std::uint16_t>(value.size())));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

// XOR-MAPPED-ADDRESS value for 192.0.2.1:3478.
Bytes xor_v4() {
  // The port is masked with the first two cookie bytes and the address with all four. 3478 is
  // 0x0D96, so its bytes become 0x0D ^ 0x21 = 0x2C and 0x96 ^ 0x12 = 0x84. The shift binds tighter
  // than the xor, so the unparenthesized form is right.
  return {0, 1, 3478 >> 8 ^ 0x21, (3478 & 0xFF) ^ 0x12, 192 ^ 0x21, 0 ^ 0x12, 2 ^ 0xA4, 1 ^ 0x42};
}

// A message: header with `type`, a length field (the attributes' size unless
// given) and the attributes; `extra` bytes follow.
Bytes message(std::uint16_t type, const Bytes& attrs, std::optional<std::uint16_t> len = std::nullopt,
              const TransactionId& id = kId, std::size_t extra = 0) {
  Bytes b;
  put16(b, type);
  // The length counts attribute bytes only, without the 20 header bytes or `extra`.
  put16(b, len.value_or(static_cast<std::uint16_t>(attrs.size())));
  b.insert(b.end(), kMagicCookie.begin(), kMagicCookie.end());
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), attrs.begin(), attrs.end());
  b.insert(b.end(), extra, 0xEE);
  return b;
}

TEST(StunMessage, RequestIsTwentyBytesWithCookieAndId) {
  auto r = build_stun_request(kId);
  Bytes expect = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Bytes(r.begin(), r.end()), expect);
}

// Each refused row passes the checks that come before its own, so its error text also pins down
// the order in which the parser looks at things.
TEST(StunMessage, ResponseChecksInOrder) {
  Bytes bad_cookie = message(0x0101, attr(0x0020, xor_v4()));
  // Byte 7 is the last cookie byte, 0x42 in a good message, so a comparison that stopped early
  // would miss this.
  bad_cookie[7] = 0x43;
  TransactionId other = kId;
  other[11] = 99;
  Bytes v6_short = xor_v4();
  // Family 2 with 8 value bytes passes the general minimum of 8 but not the 20 that an IPv6
  // address needs.
  v6_short[1] = 2;
  Bytes family3 = xor_v4();
  family3[1] = 3;
  Bytes mapped_then_short_xor = attr(0x0001, xor_v4());
  // Only 4 value bytes, below the minimum of 8, so the parser steps over it. The complete
  // attribute of type 0x0001 in front must not serve as a substitute.
  auto short_xor = attr(0x0020, {0, 1, 0, 0});
  mapped_then_short_xor.insert(mapped_then_short_xor.end(), short_xor.begin(), short_xor.end());
  Bytes padded = attr(0x8022, {'a', 'b', 'c', 'd', 'e'});  // 5 bytes and 3 of padding
  auto x = attr(0x0020, xor_v4());
  // The good attribute starts at 20 + 4 + 8 = 32. A parser that advanced by the unpadded length 5
  // would look for it at 29 and misread it.
  padded.insert(padded.end(), x.begin(), x.end());
  Bytes two = attr(0x0020, xor_v4());
  Bytes second = xor_v4();
  // Makes the second address differ from the first, so the accepted result shows which of the two
  // was taken.
  second[7] ^= 0x01;  // 192.0.2.0
  auto y = attr(0x0020, second);
  two.insert(two.end(), y.begin(), y.end());

  // For "attribute past the end" the announced value of 12 would end at 20 + 4 + 12 = 36 in a
  // 32-byte message. For "header cut" the two stray bytes cannot hold an attribute header, which
  // counts as the end of the list and not as a bad length.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;  // empty: accepted as 192.0.2.1:3478
  } cases[] = {
      {"19 bytes", Bytes(19, 0), "STUN 响应过短: 19 字节"},
      {"binding error", message(0x0111, {}), "非成功响应: type=0x0111"},
      {"request", message(0x0001, {}), "非成功响应: type=0x0001"},
      {"announces 12, carries 16", message(0x0101, attr(0x0020, xor_v4()), 12, kId, 4), ""},
      {"announces 12, carries 8", message(0x0101, Bytes(8, 0), 12), "STUN 响应长度字段与实际不符"},
      {"cookie", bad_cookie, "魔数不匹配"},
      {"transaction id", message(0x0101, attr(0x0020, xor_v4()), std::nullopt, other), "事务 ID 不匹配"},
      {"no attributes", message(0x0101, {}), "响应缺少 XOR-MAPPED-ADDRESS"},
      {"MAPPED-ADDRESS only", message(0x0101, attr(0x0001, xor_v4())), "响应缺少 XOR-MAPPED-ADDRESS"},
      {"short XOR-MAPPED-ADDRESS skipped", message(0x0101, mapped_then_short_xor), "响应缺少 XOR-MAPPED-ADDRESS"},
      {"length 5 padded to 8", message(0x0101, padded), ""},
      {"attribute past the end", message(0x0101, attr(0x0020, xor_v4(), 12)), "STUN 属性长度越界"},
      {"header cut", message(0x0101, {0x00, 0x20}), "响应缺少 XOR-MAPPED-ADDRESS"},
      {"IPv6 body of 8", message(0x0101, attr(0x0020, v6_short)), "IPv6 地址体过短"},
      {"family 3", message(0x0101, attr(0x0020, family3)), "未知地址族: 0x03"},
      {"first of two decides", message(0x0101, two), ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, as all rows share the same assertions.
    SCOPED_TRACE(c.what);
    auto r = parse_stun_response(c.bytes, kId);
    if (c.error.empty()) {
      // Must be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, ep("192.0.2.1", 3478));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(StunMessage, AddressesRoundTripBothFamilies) {
  for (auto addr : {ep("203.0.113.9", 1), ep("2001:db8::5", 65535), ep("::ffff:10.0.0.1", 40000)}) {
    auto bytes = testing::StunResponder::binding_success(kId, addr);
    auto r = parse_stun_response(bytes, kId);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, addr);
  }
}

// Outside input: random and mutated datagrams never crash the parser (run
// under the sanitizers), and whatever it accepts came from a well-formed
// header.
TEST(StunMessage, RandomBytesNeverCrash) {
  // A fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(12345);
  const Bytes valid = testing::StunResponder::binding_success(kId, ep("2001:db8::1", 9));
  for (int i = 0; i < 20000; ++i) {
    Bytes b;
    if (i % 2 == 0) {
      b.resize(rng() % 80);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      // Purely random bytes would nearly always fail at the type check. Every fourth input
      // therefore gets a valid header, so that the random rest reaches the attribute loop. Sizes
      // stay below 80, so the length fits in the low byte.
      if (b.size() >= 20 && i % 4 == 0) {
        b[0] = 0x01, b[1] = 0x01;
        std::copy(kMagicCookie.begin(), kMagicCookie.end(), b.begin() + 4);
        std::copy(kId.begin(), kId.end(), b.begin() + 8);
        b[2] = 0, b[3] = static_cast<std::uint8_t>(b.size() - 20);
      }
    } else {
      b = valid;
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      // The new size is drawn from 0 up to the old size plus 7, so the message is either cut short
      // or extended with zeros.
      b.resize(rng() % (b.size() + 8));
    }
    auto r = parse_stun_response(b, kId);
    if (r) {
      ASSERT_GE(b.size(), 28u);
      EXPECT_EQ(b[0], 0x01);
      EXPECT_EQ(b[1], 0x01);
    }
  }
}

TEST(StunAddress, ComparisonAndCanonicalForm) {
  // Sets the scope as a number, so the test does not depend on the interfaces of the machine.
  auto scoped = [](const char* ip, std::uint16_t port, unsigned long scope) {
    auto a = make_address(ip).to_v6();
    a.scope_id(scope);
    return SocketAddr(a, port);
  };
  struct Case {
    SocketAddr a, b;
    bool same;
  } cases[] = {
      {ep("192.0.2.1", 3478), ep("192.0.2.1", 3478), true},
      {ep("192.0.2.1", 3478), ep("192.0.2.1", 3479), false},
      {ep("192.0.2.1", 3478), ep("::ffff:192.0.2.1", 3478), true},
      {ep("::ffff:192.0.2.1", 3478), ep("192.0.2.1", 3478), true},
      {ep("::ffff:192.0.2.1", 3478), ep("::ffff:192.0.2.2", 3478), false},
      {ep("::ffff:192.0.2.1", 3478), ep("192.0.2.1", 1), false},
      {ep("2001:db8::1", 5), ep("2001:db8::1", 5), true},
      {scoped("fe80::1", 5, 2), scoped("fe80::1", 5, 3), false},
      {ep("::c000:201", 3478), ep("192.0.2.1", 3478), false},  // IPv4-compatible is not mapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_socket_addr(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(canonical_socket_addr(ep("::ffff:192.0.2.1", 7)), ep("192.0.2.1", 7));
  EXPECT_EQ(canonical_socket_addr(ep("2001:db8::1", 7)), ep("2001:db8::1", 7));
  EXPECT_FALSE(is_native_ipv6(ep("192.0.2.1", 1)));
  EXPECT_FALSE(is_native_ipv6(ep("::ffff:192.0.2.1", 1)));
  EXPECT_TRUE(is_native_ipv6(ep("2001:db8::1", 1)));
  EXPECT_TRUE(is_native_ipv6(ep("::1", 1)));
}

TEST(StunAddress, NumericTextsOnly) {
  EXPECT_EQ(parse_socket_addr("192.0.2.1:3478"), ep("192.0.2.1", 3478));
  EXPECT_EQ(parse_socket_addr("[2001:db8::1]:3478"), ep("2001:db8::1", 3478));
  // Covers names, missing or oversized ports, stray spaces and misplaced brackets.
  // "2001:db8::1:3478" is refused because without brackets the port cannot be told from a last
  // address group.
  for (const char* bad : {"stun.example.com:3478", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "2001:db8::1:3478",
                          "[2001:db8::1]", "[192.0.2.1]:1", " 192.0.2.1:1", "192.0.2.1:1 ", "[]:1", "1.2.3:4"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
  EXPECT_EQ(socket_addr_text(ep("192.0.2.1", 3478)), "192.0.2.1:3478");
  EXPECT_EQ(socket_addr_text(ep("2001:db8::1", 3478)), "[2001:db8::1]:3478");
}

TEST(StunPorts, ClassifyAllocation) {
  using V = std::vector<std::uint16_t>;
  // The rows sit on the limits: a stride of 8 is still sequential and 9 is not, and a repeated or
  // zero port gives Unknown even where the strides would have given Random.
  struct Case {
    V ports;
    PortAllocation expect;
  } cases[] = {
      {{40000, 40002, 40004}, PortAllocation::Sequential},
      {{40000, 40001, 40002, 40003}, PortAllocation::Sequential},
      {{40000, 40008, 40016}, PortAllocation::Sequential},
      {{40000, 40009, 40018}, PortAllocation::Random},
      {{40004, 40002, 40000}, PortAllocation::Random},  // negative strides count as 0
      {{40000, 40002, 40005}, PortAllocation::Random},
      {{40000, 40000, 40002}, PortAllocation::Unknown},
      {{40000, 40002, 40000}, PortAllocation::Unknown},
      {{0, 2, 4}, PortAllocation::Unknown},
      {{40000, 40002}, PortAllocation::Unknown},
      {{}, PortAllocation::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_port_allocation(c.ports), c.expect) << ::testing::PrintToString(c.ports);
  }
  EXPECT_EQ(port_allocation_name(PortAllocation::Sequential), "Sequential");
  EXPECT_EQ(port_allocation_name(PortAllocation::Random), "Random");
  EXPECT_EQ(port_allocation_name(PortAllocation::Unknown), "Unknown");
}

TEST(StunPorts, PredictWithWrapAndStrideLimits) {
  using V = std::vector<std::uint16_t>;
  // In the expected lists the ports ahead come first, followed by those one below each of them.
  // For base 40000 and step 2 that is 40002, 40004, 40006 and then 40001, 40003, 40005.
  struct Case {
    std::uint16_t base, step;
    std::size_t count;
    V expect;
  } cases[] = {
      {40000, 2, 3, {40002, 40004, 40006, 40001, 40003, 40005}},
      {65535, 1, 2, {1, 65535}},  // 0, 1, 65535, 0 before zeros and repeats go
      {100, 0, 2, {101, 102, 100}},  // step 0 is stride 1; 101 repeats
      {100, 20, 2, {108, 116, 107, 115}},  // stride at most 8
      {100, 1, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(predict_ports(c.base, c.step, c.count), c.expect) << c.base << "/" << c.step << "/" << c.count;
  }
  // Sixteen ahead and eight below-by-one, none repeated.
  EXPECT_EQ(predict_ports(50000, 3, 16).size(), 24u);
}

}  // namespace
}  // namespace linkrill::stun
