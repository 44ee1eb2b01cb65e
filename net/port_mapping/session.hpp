// A mapping session: make a router mapping (PCP, NAT-PMP or UPnP), confirm
// it by STUN through the node's own socket, or delete it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/common/error.hpp"
#include "net/port_mapping/gateway.hpp"
#include "net/port_mapping/node_services.hpp"
#include "net/port_mapping/upnp.hpp"

namespace linkrill::port_mapping {

using Clock = std::chrono::steady_clock;

// Time constants of sessions and leases; tests shorten them. `second` is the
// length of one lease second as the local schedules count it.
struct MappingTimings {
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  std::chrono::nanoseconds epoch_poll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds stun_attempt = std::chrono::milliseconds(800);
};

struct MappingClient {
  std::unique_ptr<asio::ip::udp::socket> socket;  // connected to the gateway
  MappingPolicy policy;
  Nonce owner_nonce{};
  std::set<std::uint16_t> owned_ports;
  asio::ip::address client_address;
  std::optional<asio::ip::address_v4> public_address;  // NAT-PMP only
};

struct GatewayLease {
  Clock::time_point expiry;
  Clock::time_point renew_at;
  std::uint32_t granted_lifetime = 0;
  std::uint32_t gateway_epoch = 0;
  Nonce nonce{};
  Nonce owner_nonce{};
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  bool deleted = false;
  std::optional<asio::ip::address> reply_address;
  std::uint8_t renewals = 0;
};

struct UpnpLease {
  std::string description;
  Clock::time_point expiry;
  Endpoint external_address;
  Endpoint internal_client;
  bool deleted = false;
  std::uint8_t renewals = 0;
};

struct GatewayMapping {
  MappingClient client;
  GatewayLease lease;
  Endpoint mapped;
  bool candidate = true;
  MappingTimings timings;
};

struct UpnpMapping {
  UpnpTarget target;
  UpnpLease lease;
  std::chrono::nanoseconds renewal_interval{0};
  std::uint8_t renewals = 0;
  MappingTimings timings;
};

using PortMapping = std::variant<GatewayMapping, UpnpMapping>;

bool lease_expired(const GatewayLease& lease);
Result<void> mapping_owned_check(const MappingClient& client, const GatewayLease& lease);
std::optional<Endpoint> upnp_lease_address(const UpnpLease& lease);
std::optional<Endpoint> live_mapped_address(const PortMapping& mapping);

// The public addresses that the confirmation servers report for the node's
// shared socket, one per answering server. The node supplies it over its
// DemuxSocket; `per_attempt` bounds each of the two attempts per server.
using ConfirmationProbe = std::function<asio::awaitable<std::vector<Endpoint>>(
    std::vector<Endpoint> servers, std::chrono::nanoseconds per_attempt)>;

struct SessionContext {
  std::uint16_t node_port = 0;
  asio::ip::address_v4 internal_ipv4;  // UPnP only
  ConfirmationProbe probe;
  std::vector<Endpoint> confirmation_servers;  // at most 8
  std::shared_ptr<const NetworkEpoch> epoch;
  std::uint64_t epoch_at_setup = 0;
  std::uint8_t max_renewals = 0;
  MappingTimings timings;
};

using SessionPolicy = std::variant<MappingPolicy, UpnpSettings>;

asio::awaitable<Result<PortMapping>> mapping_session(const SessionPolicy& policy,
                                                     const SessionContext& ctx);
asio::awaitable<Result<PortMapping>> create_gateway_mapping(const MappingPolicy& policy,
                                                            std::uint16_t node_port,
                                                            const MappingTimings& timings);
asio::awaitable<Result<PortMapping>> create_upnp_mapping(const UpnpSettings& settings,
                                                         std::uint16_t node_port,
                                                         const asio::ip::address_v4& internal,
                                                         std::uint8_t max_renewals,
                                                         const MappingTimings& timings);
asio::awaitable<Result<PortMapping>> confirm_mapping(PortMapping mapping, const SessionContext& ctx);
asio::awaitable<Result<void>> delete_mapping(PortMapping& mapping);
asio::awaitable<Result<asio::ip::address_v4>> query_natpmp_public_address(MappingClient& client);

// The schedule lengths of a grant of `granted` lease seconds.
Clock::duration renew_delay(std::uint32_t granted, std::chrono::nanoseconds second);
std::chrono::nanoseconds upnp_renewal_interval(std::uint32_t lease_seconds, std::chrono::nanoseconds second);

}  // namespace linkrill::port_mapping
