/*
 * Turns the JSON list of HTTPS signaling targets into checked endpoints in two stages. Reading
 * does not fail: an element that cannot be parsed becomes a target whose configuration_error holds
 * the message, and the failure travels as data until check_https_targets meets it. That check
 * stops at the first problem and returns no partial list, so one bad target refuses them all.
 */
#include "net/config/https_targets.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "net/config/socket_addr.hpp"
#include "net/config/text.hpp"

namespace linkrill::config {

namespace {

// Order matters: parse_target picks fields by index, and an element written as a JSON array is
// matched by position, so ["[::1]:2", [], true] sets address, pins and allow_remote.
constexpr std::array<std::string_view, 3> kTargetFields{"address", "pins", "allow_remote"};

Result<HttpsSignalingTarget> parse_target(const json& v, const JsonDocument* doc) {
  LR_TRY_ASSIGN(auto f, json_record_fields(v, kTargetFields, {"struct HttpsSignalingTarget", true}, doc));
  HttpsSignalingTarget t;
  // A null pointer means the field was absent and the default stays. A JSON null is a present
  // value and goes to the reader, which rejects it.
  if (f[0]) { LR_TRY_ASSIGN(t.address, json_string(*f[0], doc)); }
  if (f[1]) { LR_TRY_ASSIGN(t.pins, json_string_array(*f[1], doc)); }
  if (f[2]) { LR_TRY_ASSIGN(t.allow_remote, json_bool(*f[2], doc)); }
  return t;
}

HttpsSignalingTarget error_target(std::string text) {
  HttpsSignalingTarget t;
  t.configuration_error = std::move(text);
  return t;
}

bool is_hex64(std::string_view pin) {
  return pin.size() == 64 && std::all_of(pin.begin(), pin.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool valid_cluster_id(const std::string& id) {
  // Length counts bytes. 128 pass and 129 do not; a letter such as é fails because its bytes lie
  // outside these ranges.
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

// Unspecified, multicast, link-local (the metadata service among them) and
// broadcast addresses are never targets. An IPv4-mapped IPv6 address is
// judged as the IPv4 address it carries, so the metadata service or the
// broadcast address cannot slip through in IPv6 spelling.
bool is_forbidden_target(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // The mask keeps the top four bits, so first bytes 224 to 239 match: 239 & 0xF0 is 224, while
    // 240 stays 240.
    return a.to_v4().to_uint() == 0 || (b[0] & 0xF0) == 224 || (b[0] == 169 && b[1] == 254) ||
           a.to_v4() == asio::ip::address_v4::broadcast();
  }
  const auto v6 = a.to_v6();
  return v6.is_unspecified() || v6.is_multicast() || v6.is_link_local();
}

bool is_loopback_target(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return is_loopback(a);
}

std::unexpected<Error> refuse_target(std::string text) { return fail(ErrorKind::InvalidInput, std::move(text)); }

}  // namespace

std::vector<HttpsSignalingTarget> parse_https_target_values(const json& array, const JsonDocument* doc) {
  std::vector<HttpsSignalingTarget> out;
  for (const json& element : array) {
    auto t = parse_target(element, doc);
    out.push_back(t ? std::move(*t) : error_target(t.error().message()));
  }
  return out;
}

std::vector<HttpsSignalingTarget> read_https_section(const json* value, const JsonDocument* doc) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array() || value->size() > kMaxHttpsTargets) return {error_target(kHttpsSectionShapeError)};
  return parse_https_target_values(*value, doc);
}

Result<std::vector<ValidatedHttpsTarget>> check_https_targets(const std::vector<HttpsSignalingTarget>& targets,
                                                              const std::optional<std::string>& expected_cluster_id) {
  // Repeated from read_https_section because parse_https_target_values sets no limit of its own.
  if (targets.size() > kMaxHttpsTargets) return refuse_target("at most 8 HTTPS signaling targets permitted");
  // Checked even when there are no targets. An absent id is fine, a present but empty one is not.
  if (expected_cluster_id && !valid_cluster_id(*expected_cluster_id)) return refuse_target("invalid expected_cluster_id");
  std::vector<ValidatedHttpsTarget> out;
  for (const HttpsSignalingTarget& t : targets) {
    // Must come first: an error target has an empty address and would otherwise be reported as a
    // malformed one.
    if (t.configuration_error) return refuse_target("invalid HTTPS signaling configuration: " + *t.configuration_error);
    auto addr = parse_socket_addr(t.address);
    if (!addr) return refuse_target("HTTPS signaling requires numeric IP:port, not URL/DNS/userinfo");
    if (addr->port() == 0 || is_forbidden_target(addr->address()) ||
        (!is_loopback_target(addr->address()) && !t.allow_remote))
      return refuse_target("HTTPS remote target requires explicit allow_remote; invalid/link-local/metadata targets forbidden");
    // Counted before duplicates are dropped, so five copies of one pin are refused.
    if (t.pins.empty() || t.pins.size() > 4) return refuse_target("HTTPS target requires 1..4 explicit certificate pins; TOFU forbidden");
    ValidatedHttpsTarget v;
    for (const std::string& pin : t.pins) {
      if (!is_hex64(pin)) return refuse_target("malformed HTTPS certificate pin");
      std::string lower = ascii_lower(pin);
      if (std::find(v.pins.begin(), v.pins.end(), lower) == v.pins.end()) v.pins.push_back(std::move(lower));
    }
    v.address = asio::ip::tcp::endpoint(addr->address(), addr->port());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace linkrill::config
