// Router port mapping over PCP and NAT-PMP: the checked policy, the exact
// request layouts, the strict reply checks and one bounded UDP exchange with
// the configured gateway. Sessions, renewals and deletion build on these.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/common/error.hpp"

namespace linkrill::port_mapping {

using Endpoint = asio::ip::udp::endpoint;
using Nonce = std::array<std::uint8_t, 12>;

enum class GatewayProtocol { Pcp, NatPmp };

struct MappingPolicy {
  bool enabled = false;
  std::optional<Endpoint> gateway;
  bool allow_real_gateway = false;
  GatewayProtocol protocol = GatewayProtocol::Pcp;
  std::uint32_t lease_seconds = 0;
  std::uint32_t max_lease_seconds = 0;
  std::uint8_t attempts = 0;
  std::chrono::nanoseconds timeout{0};
  std::uint8_t max_renewals = 0;
};

struct GatewayReply {
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  std::uint16_t external_port = 0;
  std::optional<asio::ip::address> external_address;  // PCP only
};

// Exact socket-address equality: family, address, port, and for IPv6 the
// flow information and scope id as well (no IPv4-mapped folding).
bool same_endpoint_exact(const Endpoint& a, const Endpoint& b);

Result<Endpoint> check_mapping_policy(const MappingPolicy& policy);

std::array<std::uint8_t, 12> build_natpmp_request(std::uint16_t internal_port,
                                                  std::uint16_t suggested_external_port,
                                                  std::uint32_t lifetime);
std::array<std::uint8_t, 60> build_pcp_map_request(const asio::ip::address& client,
                                                   const Nonce& nonce,
                                                   std::uint16_t internal_port,
                                                   std::uint16_t suggested_external_port,
                                                   std::uint32_t lifetime);

Result<GatewayReply> parse_natpmp_response(std::span<const std::uint8_t> reply,
                                           std::uint16_t internal_port,
                                           std::uint32_t requested_lifetime,
                                           std::uint32_t max_lease);
Result<GatewayReply> parse_pcp_map_response(std::span<const std::uint8_t> reply,
                                            const Nonce& nonce, std::uint16_t internal_port,
                                            std::uint32_t requested_lifetime,
                                            std::uint32_t max_lease);

// The PCP fields of a request; absent for NAT-PMP.
struct PcpRequestFields {
  asio::ip::address client;
  Nonce nonce{};
};

// One request to the policy's gateway with its bounded attempts. The socket
// is borrowed: the transaction neither binds nor closes it.
asio::awaitable<Result<GatewayReply>> gateway_transaction(
    asio::ip::udp::socket& socket, const MappingPolicy& policy, std::uint16_t internal_port,
    std::uint16_t suggested_external_port, std::uint32_t requested_lifetime,
    std::optional<PcpRequestFields> pcp);

// Reading of a NAT-PMP public-address reply (12 bytes): the address when the
// layout is valid, none otherwise (the address itself is not judged here).
std::optional<asio::ip::address_v4> natpmp_public_address_of(std::span<const std::uint8_t> reply);
inline constexpr std::array<std::uint8_t, 2> kNatPmpPublicAddressRequest{0, 0};

// Size of every receive buffer for gateway replies (the largest PCP message).
inline constexpr std::size_t kGatewayReplyBuffer = 1100;

}  // namespace linkrill::port_mapping
