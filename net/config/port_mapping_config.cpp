/*
 * Reads the port mapping settings and turns them into a plan: disabled, a PCP or NAT-PMP policy,
 * or UPnP settings with the internal address. Parsing settles only field names and value types;
 * ranges, addresses and the protocol name wait for check_port_mapping_config. There the gateway
 * and budget rules shared by the protocols run before the protocol is chosen, and the first broken
 * rule ends the check.
 */
#include "net/config/port_mapping_config.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "net/config/socket_addr.hpp"

namespace linkrill::config {

namespace {

// parse_port_mapping_value addresses these by index, f[0] to f[11], so a change of order here must
// be made there too.
constexpr std::array<std::string_view, 12> kFields{
    "enabled",       "protocol",         "gateway",     "allow_real_gateway",
    "lease_seconds", "max_renewals",     "timeout_ms",  "attempts",
    "session_seconds", "upnp_control_url", "upnp_service", "upnp_internal_ip"};

// Null means absent for these fields only.
Result<std::optional<std::string>> optional_text(const json* v, const JsonDocument* doc) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  LR_TRY_ASSIGN(std::string s, json_string(*v, doc));
  return std::optional<std::string>(std::move(s));
}

// An absent field keeps its default. T is deduced from both the field and the reader, so pairing a
// u8 field with json_u32 does not compile instead of narrowing.
template <class T>
Result<void> take(const json* v, const JsonDocument* doc, T& field, Result<T> (*get)(const json&, const JsonDocument*)) {
  if (v == nullptr) return {};
  LR_TRY_ASSIGN(field, get(*v, doc));
  return {};
}

std::unexpected<Error> refuse(const char* text) { return fail(ErrorKind::InvalidInput, text); }

}  // namespace

Result<PortMappingConfig> parse_port_mapping_value(const json& value, const JsonDocument* doc) {
  LR_TRY_ASSIGN(auto f, json_record_fields(value, kFields, {"struct PortMappingConfig", true}, doc));
  PortMappingConfig c;
  LR_TRY(take(f[0], doc, c.enabled, json_bool));
  LR_TRY(take(f[1], doc, c.protocol, json_string));
  LR_TRY(take(f[2], doc, c.gateway, json_string));
  LR_TRY(take(f[3], doc, c.allow_real_gateway, json_bool));
  LR_TRY(take(f[4], doc, c.lease_seconds, json_u32));
  LR_TRY(take(f[5], doc, c.max_renewals, json_u8));
  LR_TRY(take(f[6], doc, c.timeout_ms, json_u64));
  LR_TRY(take(f[7], doc, c.attempts, json_u8));
  LR_TRY(take(f[8], doc, c.session_seconds, json_u64));
  LR_TRY_ASSIGN(c.upnp_control_url, optional_text(f[9], doc));
  LR_TRY_ASSIGN(c.upnp_service, optional_text(f[10], doc));
  LR_TRY_ASSIGN(c.upnp_internal_ip, optional_text(f[11], doc));
  return c;
}

Result<MappingPlan> check_port_mapping_config(const PortMappingConfig& c) {
  // Tested before enabled, so settings that could not be read are refused rather than taken as
  // switched off.
  if (c.configuration_error)
    return fail(ErrorKind::InvalidInput, "invalid port_mapping configuration: " + *c.configuration_error);
  // Nothing below is checked for a disabled mapping, so a bad gateway goes unreported until it is
  // enabled.
  if (!c.enabled) return MappingDisabled{};
  auto gateway = parse_socket_addr(c.gateway);
  if (!gateway) return refuse("port_mapping gateway must be literal IP:port");
  if (!is_private_or_loopback(gateway->address()) || gateway->port() == 0)
    return refuse("port_mapping requires private/loopback gateway; public/link-local/metadata forbidden");
  if (!is_loopback(gateway->address()) && !c.allow_real_gateway)
    return refuse("real gateway requires explicit allow_real_gateway");
  // Bounds are inclusive, and zero is allowed for max_renewals alone. They hold for UPnP as well,
  // although its settings take neither attempts nor renewals.
  if (c.session_seconds < 1 || c.session_seconds > 30 || c.max_renewals > 8 || c.timeout_ms < 1 ||
      c.timeout_ms > 5000 || c.attempts < 1 || c.attempts > 5 || c.lease_seconds < 1 || c.lease_seconds > 86400)
    return refuse("mapping session/retry/lease budget invalid");

  // The limit of 5000 above keeps this conversion from an unsigned 64-bit value in range.
  const auto timeout = std::chrono::milliseconds(c.timeout_ms);
  if (c.protocol == "pcp" || c.protocol == "natpmp") {
    const bool natpmp = c.protocol == "natpmp";
    if (natpmp && !gateway->address().is_v4()) return refuse("NAT-PMP requires IPv4 gateway");
    port_mapping::MappingPolicy p;
    p.enabled = true;
    p.gateway = *gateway;
    p.allow_real_gateway = c.allow_real_gateway;
    p.protocol = natpmp ? port_mapping::GatewayProtocol::NatPmp : port_mapping::GatewayProtocol::Pcp;
    p.lease_seconds = c.lease_seconds;
    // Request and cap get the same number: lease_seconds of 3600 sets both to 3600.
    p.max_lease_seconds = c.lease_seconds;
    p.attempts = c.attempts;
    p.timeout = timeout;
    p.max_renewals = c.max_renewals;
    return p;
  }
  if (c.protocol == "upnp") {
    if (!c.upnp_internal_ip) return refuse("UPnP requires explicit internal IPv4");
    auto internal = parse_ipv4(*c.upnp_internal_ip);
    if (!internal) return refuse("invalid IPv4 address syntax");
    // An IPv6 gateway such as ::1 passes the shared checks and is stopped here, with the same text
    // as a non-private internal address.
    if (!gateway->address().is_v4() || !is_private_ipv4(*internal))
      return refuse("UPnP internal IP must be local IPv4");
    if (!c.upnp_control_url) return refuse("UPnP requires explicit control URL");
    if (!c.upnp_service) return refuse("UPnP requires explicit service URN");
    port_mapping::UpnpSettings s;
    s.control_url = *c.upnp_control_url;
    s.service = *c.upnp_service;
    s.timeout = timeout;
    s.gateway = *gateway;
    s.lease_seconds = c.lease_seconds;
    s.enabled = true;
    s.allow_real_gateway = c.allow_real_gateway;
    // Takes the whole struct, so it has to follow the assignments above and precede the move
    // below.
    LR_TRY(port_mapping::check_upnp_service(s));
    return UpnpMappingPlan{std::move(s), *internal};
  }
  // Names are compared exactly, so "PCP" in capitals ends here.
  return refuse("unsupported mapping protocol; expected pcp/natpmp/upnp");
}

}  // namespace linkrill::config
