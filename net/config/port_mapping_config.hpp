// The `port_mapping` section of config.json: the record as read (an unreadable
// section becomes an enabled record carrying the reader's error) and its
// check into the policy the node's port-mapping task runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/ip/address_v4.hpp>

#include "net/common/error.hpp"
#include "net/common/json.hpp"
#include "net/port_mapping/gateway.hpp"
#include "net/port_mapping/upnp.hpp"

namespace linkrill::config {

struct PortMappingConfig {
  bool enabled = false;
  std::string protocol = "pcp";
  std::string gateway;
  bool allow_real_gateway = false;
  std::uint32_t lease_seconds = 120;
  std::uint8_t max_renewals = 8;
  std::uint64_t timeout_ms = 500;
  std::uint8_t attempts = 3;
  std::uint64_t session_seconds = 30;
  std::optional<std::string> upnp_control_url;
  std::optional<std::string> upnp_service;
  std::optional<std::string> upnp_internal_ip;
  // Never read from JSON: the reader's error when the section was unreadable.
  std::optional<std::string> configuration_error;

  bool operator==(const PortMappingConfig&) const = default;
};

// Reads the section (an object, or an array holding the twelve values in
// field order). `doc`, when given, supplies positions and repeated keys.
Result<PortMappingConfig> parse_port_mapping_value(const json& value, const JsonDocument* doc = nullptr);

struct MappingDisabled {
  bool operator==(const MappingDisabled&) const = default;
};

// Accepted UPnP settings with the node's internal IPv4 address beside them.
struct UpnpMappingPlan {
  port_mapping::UpnpSettings settings;
  asio::ip::address_v4 internal_ip;
};

using MappingPlan = std::variant<MappingDisabled, port_mapping::MappingPolicy, UpnpMappingPlan>;

// The first failing rule gives the error (an English text).
Result<MappingPlan> check_port_mapping_config(const PortMappingConfig& config);

}  // namespace linkrill::config
