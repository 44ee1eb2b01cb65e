/*
 * Pins down the wire form of the records exchanged for hole punching, and the rules that sort
 * candidate addresses into kinds and choose the listener's role. Records are encoded and compared
 * with literal hex or lengths, then decoded again, with damaged bytes expected to be refused. The
 * later tests build a CandidateInfo, pass it to typed_candidates with the local interface
 * addresses and the confirmed mapping, and check the kinds and how many of each survive. Each test
 * builds its own data, so they can run in any order.
 */
#include "net/puncher/punch_records.hpp"

#include <gtest/gtest.h>

#include "net/common/hash.hpp"

namespace linkrill::puncher {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// The encode result is dereferenced unchecked, so pass only records that encode.
std::string hex_of(const auto& record) { return to_hex(*proto::encode_to_vec(record)); }
std::string ascii_hex(std::string_view s) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(PunchRecords, GoldenBytes) {
  // A message without fields is just its tag, a little-endian 32-bit 2.
  EXPECT_EQ(hex_of(PunchMsg(PunchMsg::Go{})), "02000000");
  Nomination n;
  n.round = 2;
  n.direction = 0;
  // Eight ASCII bytes, then the round as four little-endian bytes (02000000) and the direction as
  // one (00): 13 bytes in all.
  EXPECT_EQ(to_hex(encode_nomination_bytes(n)), ascii_hex("P2PNOMI2") + "0200000000");
  // The general record encoder and the dedicated function must agree byte for byte.
  EXPECT_EQ(hex_of(n), to_hex(encode_nomination_bytes(n)));
  // family, octets, port (little-endian)
  EXPECT_EQ(hex_of(to_wire_addr(udp::endpoint(make_address("1.2.3.4"), 0x1234))), "00000000010203043412");
  // For IPv6 the family is 1 and sixteen octets follow: fifteen zero bytes (30 hex digits) and 01.
  // Port 80 is 0x0050, hence 5000.
  EXPECT_EQ(hex_of(to_wire_addr(udp::endpoint(make_address("::1"), 80))),
            "01000000" + std::string(30, '0') + "01" + "5000");
}

TEST(PunchRecords, Sizes) {
  TypedCandidate v4{to_wire_addr(udp::endpoint(make_address("10.0.0.1"), 1)), CandidateKind::Host, 1, 2};
  TypedCandidate v6{to_wire_addr(udp::endpoint(make_address("2001:db8::1"), 1)), CandidateKind::Reflexive, 1, 2};
  // The address takes 4 + 4 + 2 = 10 bytes for IPv4 and 4 + 16 + 2 = 22 for IPv6; kind, epoch and
  // expiry add 20 to either.
  EXPECT_EQ(proto::encoded_len(v4), 30u);
  EXPECT_EQ(proto::encoded_len(v6), 42u);
  PunchEnvelope env = new_punch_envelope({}, 1, 3, 1000, PunchMsg::Go{});
  // The fourth argument is the current time in milliseconds; the envelope lives 30 seconds from
  // it: 1000 + 30000.
  EXPECT_EQ(env.expires_at_ms, 31'000u);
  // The sum saturates. Wrapped around, it would be 29989, an expiry long past.
  EXPECT_EQ(new_punch_envelope({}, 1, 3, UINT64_MAX - 10, PunchMsg::Go{}).expires_at_ms, UINT64_MAX);
  // The last 4 bytes are the bare tag of Go; the 54 hold even with an empty candidate list.
  EXPECT_EQ(proto::encoded_len(env), 54u + 4u);
  env.typed_candidates = {v4, v6};
  EXPECT_EQ(proto::encoded_len(env), 54u + 4u + 72u);
  // With both families in the list, the decoder has to find the second entry from the length of
  // the first, 30 bytes here.
  auto back = proto::decode_record<PunchEnvelope>(*proto::encode_to_vec(env));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
}

TEST(PunchRecords, ScopeAndFlowAreNotCarried) {
  asio::ip::address_v6 a = make_address("fe80::1").to_v6();
  // The wire form has room for family, octets and port only, so this id must come back as 0.
  a.scope_id(7);
  auto wire = to_wire_addr(udp::endpoint(a, 9));
  auto back = from_wire_addr(*proto::decode_record<WireSocketAddr>(*proto::encode_to_vec(wire)));
  EXPECT_EQ(back.address().to_v6().scope_id(), 0u);
  EXPECT_EQ(back.address().to_string(), "fe80::1");
  EXPECT_EQ(back.port(), 9);
}

TEST(PunchRecords, OutOfRangeValuesFailToDecode) {
  auto bytes_of = [](std::string_view hex) { return *from_hex(hex); };
  // Ten bytes, the full length of an IPv4 address record, so the family 2 is the reason for the
  // failure and not a short input.
  EXPECT_FALSE(proto::decode_record<WireSocketAddr>(bytes_of("02000000010203040000")));
  EXPECT_FALSE(proto::decode_record<PunchMsg>(bytes_of("03000000")));
  // Ready with role 2
  EXPECT_FALSE(proto::decode_record<PunchMsg>(bytes_of("0100000002000000")));
  CandidateInfo info;
  auto good = *proto::encode_to_vec(info);  // count 0, nat, port_alloc, count 0
  auto bad_nat = good;
  // The leading list count takes eight bytes, so nat starts at offset 8 and port_alloc at 12.
  // Setting the low byte to 3 gives a value past the last enumerator.
  bad_nat[8] = 3;
  EXPECT_FALSE(proto::decode_record<CandidateInfo>(bad_nat));
  auto bad_alloc = good;
  bad_alloc[12] = 3;
  EXPECT_FALSE(proto::decode_record<CandidateInfo>(bad_alloc));
  TypedCandidate t{to_wire_addr(udp::endpoint(make_address("10.0.0.1"), 1)), CandidateKind::Mapped, 0, 0};
  auto tb = *proto::encode_to_vec(t);
  // The kind follows the 10-byte IPv4 address. Kinds run from 0 to 3, so 4 is the first invalid
  // one.
  tb[10] = 4;
  EXPECT_FALSE(proto::decode_record<TypedCandidate>(tb));
  // Every strict prefix must fail, from no bytes at all to one byte short.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(proto::decode_record<CandidateInfo>(std::span(good).first(cut))) << cut;
}

TEST(PunchRecords, LongerNominationPayloadIsJudgedByItsFirst13Bytes) {
  Nomination n;
  n.round = 1;
  n.direction = 1;
  auto bytes = encode_nomination_bytes(n);
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  // A fourteenth byte, which the decoder must ignore rather than refuse.
  longer.push_back(0xff);
  auto back = proto::decode_record<Nomination>(longer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

TEST(PunchRecords, ListenerRole) {
  using N = NatKind;
  using P = PortAllocation;
  struct Row {
    N own_nat;
    P own_alloc;
    N peer_nat;
    P peer_alloc;
    PunchRole role;
  };
  // One is expected when only the own NAT is endpoint-dependent, or when both are and only the
  // peer allocates ports sequentially. Ties give Zero, as in the last two rows, and Unknown NAT
  // counts as not endpoint-dependent.
  const Row rows[] = {
      {N::EndpointIndependent, P::Random, N::EndpointDependent, P::Random, PunchRole::Zero},
      {N::Unknown, P::Random, N::EndpointIndependent, P::Random, PunchRole::Zero},
      {N::EndpointDependent, P::Random, N::EndpointIndependent, P::Random, PunchRole::One},
      {N::EndpointDependent, P::Random, N::Unknown, P::Random, PunchRole::One},
      {N::EndpointDependent, P::Random, N::EndpointDependent, P::Sequential, PunchRole::One},
      {N::EndpointDependent, P::Unknown, N::EndpointDependent, P::Sequential, PunchRole::One},
      {N::EndpointDependent, P::Sequential, N::EndpointDependent, P::Sequential, PunchRole::Zero},
      {N::EndpointDependent, P::Random, N::EndpointDependent, P::Random, PunchRole::Zero},
  };
  for (const auto& r : rows) {
    CandidateInfo own, peer;
    own.nat = r.own_nat;
    own.port_alloc = r.own_alloc;
    peer.nat = r.peer_nat;
    peer.port_alloc = r.peer_alloc;
    EXPECT_EQ(listener_role(own, peer), r.role)
        << static_cast<int>(r.own_nat) << static_cast<int>(r.own_alloc) << static_cast<int>(r.peer_nat)
        << static_cast<int>(r.peer_alloc);
  }
}

TEST(PunchRecords, TypedListQuotas) {
  CandidateInfo info;
  std::vector<asio::ip::address> local;
  for (int i = 0; i < 40; ++i) {
    udp::endpoint ep(make_address("192.168.1." + std::to_string(i + 1)), 5000);
    local.push_back(ep.address());
    info.candidates.push_back(to_wire_addr(ep));
  }
  // This IP is neither an interface nor the mapping, so these are Reflexive.
  for (int i = 0; i < 20; ++i) info.candidates.push_back(to_wire_addr(udp::endpoint(make_address("203.0.113.7"), 6000 + i)));
  udp::endpoint mapped(make_address("198.51.100.1"), 7000);
  // Added after 60 others, the mapping must still get its place: the surplus Host and Reflexive
  // entries are dropped by their own quotas and don't use up the total.
  info.candidates.push_back(to_wire_addr(mapped));
  for (int i = 0; i < 20; ++i) info.predicted.push_back(to_wire_addr(udp::endpoint(make_address("203.0.113.7"), 8000 + i)));
  auto typed = typed_candidates(info, local, mapped, 5, 99);
  // Indexed by the kind's numeric value: Host, Reflexive, Predicted, Mapped.
  std::array<int, 4> per{};
  for (const auto& t : typed) {
    per[static_cast<int>(t.kind)]++;
    EXPECT_EQ(t.network_epoch, 5u);
    EXPECT_EQ(t.expires_at_ms, 99u);
  }
  // Predictions could have 16 places, but 32 + 16 + 1 leave only 15 of the 64.
  EXPECT_EQ(per, (std::array<int, 4>{32, 16, 15, 1}));  // 64 in all: the last predictions are cut by the total
  EXPECT_EQ(typed.size(), kTypedTotal);
}

TEST(PunchRecords, MappedIPv4AddressesAreTypedAsTheirIPv4Address) {
  udp::endpoint lan(make_address("192.168.1.10"), 5000);
  udp::endpoint mapped(make_address("198.51.100.1"), 7000);
  struct Case {
    const char* candidate;
    std::uint16_t port;
    CandidateKind kind;
  } cases[] = {
      {"::ffff:192.168.1.10", 5000, CandidateKind::Host},
      {"::ffff:127.0.0.1", 6000, CandidateKind::Host},
      {"::ffff:198.51.100.1", 7000, CandidateKind::Mapped},
      {"::ffff:203.0.113.7", 7000, CandidateKind::Reflexive},
      {"192.168.1.10", 5000, CandidateKind::Host},
  };
  for (const auto& c : cases) {
    CandidateInfo info;
    info.candidates.push_back(to_wire_addr(udp::endpoint(make_address(c.candidate), c.port)));
    auto typed = typed_candidates(info, {lan.address()}, mapped, 1, 2);
    ASSERT_EQ(typed.size(), 1u) << c.candidate;
    EXPECT_EQ(typed[0].kind, c.kind) << c.candidate;
  }
  // Interfaces and the mapping given in mapped form match plain IPv4 candidates.
  CandidateInfo plain;
  plain.candidates = {to_wire_addr(lan), to_wire_addr(mapped)};
  auto typed = typed_candidates(plain, {make_address("::ffff:192.168.1.10")},
                                udp::endpoint(make_address("::ffff:198.51.100.1"), 7000), 1, 2);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].kind, CandidateKind::Host);
  EXPECT_EQ(typed[1].kind, CandidateKind::Mapped);
  // Mapped host addresses count against the Host quota, not the Reflexive one.
  CandidateInfo many;
  std::vector<asio::ip::address> local;
  // Twenty lies between the Reflexive quota of 16 and the Host quota of 32, so wrongly typed
  // addresses would show up as a shorter list.
  for (int i = 0; i < 20; ++i) {
    local.push_back(make_address("192.168.1." + std::to_string(i + 1)));
    many.candidates.push_back(to_wire_addr(udp::endpoint(make_address("::ffff:192.168.1." + std::to_string(i + 1)), 5000)));
  }
  // Without a confirmed mapping no candidate can be Mapped; the interface match works all the
  // same.
  typed = typed_candidates(many, local, std::nullopt, 1, 2);
  EXPECT_EQ(typed.size(), 20u);
}

// The kind each address gets, in order: the confirmed mapping (whole socket
// address) before the interface match, which goes by IP alone.
TEST(PunchRecords, TypedKindsOfOwnAddresses) {
  auto link_local = make_address("fe80::1").to_v6();
  link_local.scope_id(3);  // interfaces carry a scope id, wire candidates none
  const std::vector<asio::ip::address> interfaces = {make_address("192.168.1.10"), make_address("203.0.113.5"),
                                                     link_local, make_address("2001:db8::5")};
  const udp::endpoint mapped(make_address("203.0.113.5"), 7000);
  using K = CandidateKind;
  struct Case {
    const char* ip;
    std::uint16_t port;
    K kind;
  } cases[] = {
      {"203.0.113.5", 7000, K::Mapped},   // the mapping on an interface's own public IP
      {"203.0.113.5", 7001, K::Host},     // that IP on another port
      {"192.168.1.10", 9999, K::Host},    // any port of an interface IP
      {"fe80::1", 5000, K::Host},         // link-local without its scope id
      {"fe80::2", 5000, K::Reflexive},
      {"2001:db8::5", 5000, K::Host},
      {"::1", 5000, K::Host},
      {"127.8.9.10", 5000, K::Host},
      {"198.51.100.1", 7000, K::Reflexive},
  };
  for (const auto& c : cases) {
    CandidateInfo info;
    info.candidates.push_back(to_wire_addr(udp::endpoint(make_address(c.ip), c.port)));
    auto typed = typed_candidates(info, interfaces, mapped, 1, 2);
    ASSERT_EQ(typed.size(), 1u) << c.ip;
    EXPECT_EQ(typed[0].kind, c.kind) << c.ip << ":" << c.port;
  }

  // Each quota on its own, and the total before the quotas' sum of 68.
  struct Quota {
    int mapped, host, reflexive, predicted;
    std::array<int, 4> kept;  // Host, Reflexive, Predicted, Mapped
  } quotas[] = {
      {6, 0, 0, 0, {0, 0, 0, 4}},
      {0, 33, 17, 17, {32, 16, 16, 0}},
      {5, 40, 20, 20, {32, 16, 12, 4}},
  };
  for (const auto& q : quotas) {
    CandidateInfo info;
    // The same endpoint each time: repeats are not merged, only cut at the Mapped quota of 4.
    for (int i = 0; i < q.mapped; ++i) info.candidates.push_back(to_wire_addr(mapped));
    for (int i = 0; i < q.host; ++i) info.candidates.push_back(to_wire_addr(udp::endpoint(make_address("192.168.1.10"), 1000 + i)));
    for (int i = 0; i < q.reflexive; ++i) info.candidates.push_back(to_wire_addr(udp::endpoint(make_address("198.51.100.1"), 1000 + i)));
    // Predictions get their kind from the list they are in: the same IP in candidates is
    // Reflexive.
    for (int i = 0; i < q.predicted; ++i) info.predicted.push_back(to_wire_addr(udp::endpoint(make_address("198.51.100.1"), 3000 + i)));
    auto typed = typed_candidates(info, interfaces, mapped, 1, 2);
    std::array<int, 4> per{};
    for (const auto& t : typed) per[static_cast<int>(t.kind)]++;
    EXPECT_EQ(per, q.kept) << q.mapped << "/" << q.host << "/" << q.reflexive << "/" << q.predicted;
    EXPECT_LE(typed.size(), kTypedTotal);
  }
}

}  // namespace
}  // namespace linkrill::puncher
