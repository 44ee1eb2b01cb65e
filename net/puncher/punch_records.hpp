// The records of a punch session: candidate addresses, the punch messages
// and their envelope, and the nomination that ties a fresh connection to the
// punch session, round and direction it belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "net/proto/codec.hpp"

namespace linkrill::puncher {

using proto::Bytes;

// A socket address on the wire: u32 family (0 IPv4, 1 IPv6), the octets,
// then the port. IPv6 flow label and scope id are not carried.
struct WireSocketAddrV4 {
  static constexpr std::uint32_t index = 0;
  std::array<std::uint8_t, 4> addr{};
  std::uint16_t port = 0;
  LR_WIRE_FIELDS(WireSocketAddrV4, addr, port)
};
struct WireSocketAddrV6 {
  static constexpr std::uint32_t index = 1;
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  LR_WIRE_FIELDS(WireSocketAddrV6, addr, port)
};
struct WireSocketAddr {
  using V4 = WireSocketAddrV4;
  using V6 = WireSocketAddrV6;
  LR_WIRE_UNION(WireSocketAddr, 2, WireSocketAddrV4, WireSocketAddrV6)
};

WireSocketAddr to_wire_addr(const asio::ip::udp::endpoint& ep);
asio::ip::udp::endpoint from_wire_addr(const WireSocketAddr& addr);

enum class NatKind : std::uint32_t { EndpointIndependent = 0, EndpointDependent = 1, Unknown = 2 };
LR_WIRE_ENUM(NatKind, 3)

enum class PortAllocation : std::uint32_t { Sequential = 0, Random = 1, Unknown = 2 };
LR_WIRE_ENUM(PortAllocation, 3)

enum class CandidateKind : std::uint32_t { Host = 0, Reflexive = 1, Predicted = 2, Mapped = 3 };
LR_WIRE_ENUM(CandidateKind, 4)

struct CandidateInfo {
  std::vector<WireSocketAddr> candidates;
  NatKind nat = NatKind::Unknown;
  PortAllocation port_alloc = PortAllocation::Unknown;
  std::vector<WireSocketAddr> predicted;
  LR_WIRE_FIELDS(CandidateInfo, candidates, nat, port_alloc, predicted)
};

struct TypedCandidate {
  WireSocketAddr address;
  CandidateKind kind = CandidateKind::Host;
  std::uint64_t network_epoch = 0;
  std::uint64_t expires_at_ms = 0;
  LR_WIRE_FIELDS(TypedCandidate, address, kind, network_epoch, expires_at_ms)
};

// The listener's role in the race; only 0 and 1 exist on the wire.
enum class PunchRole : std::uint32_t { Zero = 0, One = 1 };
LR_WIRE_ENUM(PunchRole, 2)

struct PunchMsg {
  struct Candidates {
    static constexpr std::uint32_t index = 0;
    CandidateInfo info;
    LR_WIRE_FIELDS(Candidates, info)
  };
  struct Ready {
    static constexpr std::uint32_t index = 1;
    PunchRole role = PunchRole::Zero;
    CandidateInfo info;
    LR_WIRE_FIELDS(Ready, role, info)
  };
  struct Go {
    static constexpr std::uint32_t index = 2;
    LR_WIRE_FIELDS(Go)
  };
  LR_WIRE_UNION(PunchMsg, 3, Candidates, Ready, Go)
};

inline constexpr std::array<std::uint8_t, 8> kPunchMagic = {'P', '2', 'P', 'P', 'N', 'C', 'H', '2'};
inline constexpr std::uint16_t kPunchVersion = 2;
inline constexpr std::uint64_t kPunchEnvelopeTtlMs = 30'000;

struct PunchEnvelope {
  std::array<std::uint8_t, 8> magic = kPunchMagic;
  std::uint16_t version = kPunchVersion;
  std::array<std::uint8_t, 16> session_id{};
  std::uint32_t round = 1;
  std::uint64_t network_epoch = 0;
  std::uint64_t expires_at_ms = 0;
  PunchMsg message;
  std::vector<TypedCandidate> typed_candidates;
  LR_WIRE_FIELDS(PunchEnvelope, magic, version, session_id, round, network_epoch, expires_at_ms, message,
                 typed_candidates)
};

// A new envelope for `message` without typed candidates, expiring
// kPunchEnvelopeTtlMs after now (saturating).
PunchEnvelope new_punch_envelope(const std::array<std::uint8_t, 16>& session_id, std::uint32_t round,
                                 std::uint64_t network_epoch, std::uint64_t now_ms, PunchMsg message);

// The listener's role: 1 exactly when its own NAT is endpoint-dependent and
// either the peer's is not, or both are and only the peer allocates ports
// sequentially.
PunchRole listener_role(const CandidateInfo& own, const CandidateInfo& peer);

// Per-kind quotas (Host, Reflexive, Predicted, Mapped) and the total cap of a
// typed candidate list.
inline constexpr std::array<std::size_t, 4> kTypedQuota = {32, 16, 16, 4};
inline constexpr std::size_t kTypedTotal = 64;

// Types `info`'s addresses in order (candidates, then predicted): the
// confirmed router mapping (whole socket address) is Mapped, else an address
// whose IP is an interface's or a loopback is Host, any other candidate
// Reflexive, a prediction Predicted. An address over its kind's quota or past
// the total is left out.
std::vector<TypedCandidate> typed_candidates(const CandidateInfo& info,
                                             const std::vector<asio::ip::address>& interface_ips,
                                             const std::optional<asio::ip::udp::endpoint>& mapped,
                                             std::uint64_t network_epoch, std::uint64_t expires_at_ms);

inline constexpr std::array<std::uint8_t, 8> kNominationMagic = {'P', '2', 'P', 'N', 'O', 'M', 'I', '2'};

struct Nomination {
  std::array<std::uint8_t, 8> magic = kNominationMagic;
  std::uint32_t round = 1;
  std::uint8_t direction = 0;
  LR_WIRE_FIELDS(Nomination, magic, round, direction)
};

std::array<std::uint8_t, 13> encode_nomination_bytes(const Nomination& n);

}  // namespace linkrill::puncher
