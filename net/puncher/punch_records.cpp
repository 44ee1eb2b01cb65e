/*
 * Converts and builds the records that punch sessions exchange: socket addresses to and from their
 * wire form, envelopes with an expiry, the listener's role, typed candidate lists and the
 * nomination payload. The functions keep no state; typed_candidates reads addresses back through
 * from_wire_addr to classify them.
 */
#include "net/puncher/punch_records.hpp"

#include <algorithm>
#include <cstdint>

#include "net/stun/stun.hpp"

namespace linkrill::puncher {

WireSocketAddr to_wire_addr(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v4()) return WireSocketAddr::V4{ep.address().to_v4().to_bytes(), ep.port()};
  return WireSocketAddr::V6{ep.address().to_v6().to_bytes(), ep.port()};
}

asio::ip::udp::endpoint from_wire_addr(const WireSocketAddr& addr) {
  if (const auto* v4 = addr.get<WireSocketAddr::V4>()) return {asio::ip::address_v4(v4->addr), v4->port};
  // The union has two alternatives, so an address that is not V4 is V6. The scope id comes back as
  // 0.
  const auto* v6 = addr.get<WireSocketAddr::V6>();
  return {asio::ip::address_v6(v6->addr), v6->port};
}

PunchEnvelope new_punch_envelope(const std::array<std::uint8_t, 16>& session_id, std::uint32_t round,
                                 std::uint64_t network_epoch, std::uint64_t now_ms, PunchMsg message) {
  PunchEnvelope env;
  env.session_id = session_id;
  env.round = round;
  env.network_epoch = network_epoch;
  // Compares before adding, since a wrapped sum would give a tiny expiry that is long past.
  env.expires_at_ms = now_ms > UINT64_MAX - kPunchEnvelopeTtlMs ? UINT64_MAX : now_ms + kPunchEnvelopeTtlMs;
  env.message = std::move(message);
  return env;
}

// An Unknown NAT counts as not endpoint-dependent. With both dependent, own Random and peer
// Sequential gives One, while both Sequential gives Zero.
PunchRole listener_role(const CandidateInfo& own, const CandidateInfo& peer) {
  if (own.nat != NatKind::EndpointDependent) return PunchRole::Zero;
  if (peer.nat != NatKind::EndpointDependent) return PunchRole::One;
  bool only_peer_sequential =
      own.port_alloc != PortAllocation::Sequential && peer.port_alloc == PortAllocation::Sequential;
  return only_peer_sequential ? PunchRole::One : PunchRole::Zero;
}

std::vector<TypedCandidate> typed_candidates(const CandidateInfo& info,
                                             const std::vector<asio::ip::address>& interface_ips,
                                             const std::optional<asio::ip::udp::endpoint>& mapped,
                                             std::uint64_t network_epoch, std::uint64_t expires_at_ms) {
  std::vector<TypedCandidate> out;
  std::array<std::size_t, 4> used{};
  auto add = [&](const WireSocketAddr& a, CandidateKind kind) {
    auto k = static_cast<std::size_t>(kind);
    // The quotas add up to 68, so the total of 64 can bind too: 32 Host, 16 Reflexive and 4 Mapped
    // leave room for 12 predictions. A full kind does not stop later addresses of other kinds.
    if (out.size() >= kTypedTotal || used[k] >= kTypedQuota[k]) return;
    used[k]++;
    out.push_back(TypedCandidate{a, kind, network_epoch, expires_at_ms});
  };
  for (const auto& a : info.candidates) {
    // The shared socket reports IPv4 peers as IPv4-mapped IPv6 addresses:
    // they are typed and compared as the IPv4 addresses they stand for.
    const auto ep = stun::canonical_socket_addr(from_wire_addr(a));
    // By IP alone and without the IPv6 scope id: the wire form carries no
    // scope id, while the interface list does.
    const auto same_ip = [&](const asio::ip::address& ip) {
      const auto own = stun::canonical_socket_addr(asio::ip::udp::endpoint(ip, 0)).address();
      const auto& cand = ep.address();
      if (own.is_v4() || cand.is_v4()) return own == cand;
      return own.to_v6().to_bytes() == cand.to_v6().to_bytes();
    };
    CandidateKind kind = CandidateKind::Reflexive;
    // Tested first, so a confirmed mapping stays Mapped even when its IP is also an interface's.
    if (mapped && stun::same_socket_addr(*mapped, ep))
      kind = CandidateKind::Mapped;
    else if (ep.address().is_loopback() || std::any_of(interface_ips.begin(), interface_ips.end(), same_ip))
      kind = CandidateKind::Host;
    // Keeps the address as it was received; the canonical form serves only the comparison.
    add(a, kind);
  }
  for (const auto& a : info.predicted) add(a, CandidateKind::Predicted);
  return out;
}

// The layout must match what decode_record<Nomination> reads on the other side: 8 magic bytes, 4
// for the round, 1 for the direction.
std::array<std::uint8_t, 13> encode_nomination_bytes(const Nomination& n) {
  std::array<std::uint8_t, 13> out{};
  std::copy(n.magic.begin(), n.magic.end(), out.begin());
  // Lowest byte first: round 2 becomes 2, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n.round >> (8 * i));
  out[12] = n.direction;
  return out;
}

}  // namespace linkrill::puncher
