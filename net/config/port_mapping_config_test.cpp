/*
 * Tests the port_mapping section in two steps, JSON text to record and record to policy.
 * mapping_section does the first and folds a reading error into the record; mapping_check_text
 * does the second and flattens the outcome into one word or the error text, so that a whole case
 * fits in a table row of input and expected string. The section tests look at the record, the
 * table at the order and limits of the rules, and the last test at the values carried into the
 * policy and the UPnP plan.
 */
#include <gtest/gtest.h>

#include "net/config/port_mapping_config.hpp"

namespace linkrill::config {
namespace {

// The record config.json would give for `text` (an unreadable section is an
// enabled record carrying the error, as the file reader builds it).
PortMappingConfig mapping_section(std::string_view text) {
  // `text` has to be well-formed JSON, since the lines below use the document; wrong keys, types
  // and values inside it are for the section reader to report.
  auto doc = parse_json_document(text);
  EXPECT_TRUE(doc) << text;
  // The document goes in beside its root because repeated keys are found through it; the duplicate
  // "enabled" text below depends on that.
  auto r = parse_port_mapping_value(doc->root(), &*doc);
  if (r) return *r;
  // Nothing read before the error survives: apart from the two fields set here, the record holds
  // its defaults.
  PortMappingConfig c;
  c.enabled = true;
  c.configuration_error = r.error().message();
  return c;
}

// Reduces a check result to one comparable string: the error text on failure, otherwise a name for
// the variant alternative, with MappingPolicy split further by its protocol.
std::string mapping_check_text(const PortMappingConfig& c) {
  auto r = check_port_mapping_config(c);
  if (!r) return r.error().message();
  if (std::holds_alternative<MappingDisabled>(*r)) return "disabled";
  if (std::holds_alternative<UpnpMappingPlan>(*r)) return "upnp";
  // MappingPolicy is the one alternative left here, so std::get finds it; a protocol other than
  // Pcp reads as natpmp.
  return std::get<port_mapping::MappingPolicy>(*r).protocol == port_mapping::GatewayProtocol::Pcp ? "pcp" : "natpmp";
}

TEST(PortMappingSection, Defaults) {
  PortMappingConfig c = mapping_section("{}");
  EXPECT_EQ(c, PortMappingConfig{});
  // The comparison above would still hold if a default in the struct changed; the literals from
  // here on pin the defaults themselves.
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.protocol, "pcp");
  EXPECT_EQ(c.lease_seconds, 120u);
  EXPECT_EQ(c.max_renewals, 8);
  EXPECT_EQ(c.timeout_ms, 500u);
  EXPECT_EQ(c.attempts, 3);
  EXPECT_EQ(c.session_seconds, 30u);
  // Positional form: values in field order, missing trailing ones default.
  PortMappingConfig p = mapping_section(R"([true, "natpmp", "127.0.0.1:5351", false, 60])");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.protocol, "natpmp");
  // Five of the twelve values are given, so lease_seconds is the last one read; attempts comes
  // eighth and keeps its default of 3.
  EXPECT_EQ(p.lease_seconds, 60u);
  EXPECT_EQ(p.attempts, 3);
}

TEST(PortMappingSection, UnreadableSectionsCarryTheReadersError) {
  // The causes in turn: an unknown key, a repeated key, 256 for an eight-bit field that ends at
  // 255, a fractional form for an integer, a negative for an unsigned field, 2^32 for a field that
  // ends at 4294967295, wrong types, thirteen values for twelve fields, and sections that are
  // neither object nor array.
  const char* unreadable[] = {
      R"({"enabled": false, "extra": 1})",
      R"({"enabled": true, "enabled": false})",
      R"({"max_renewals": 256})",
      R"({"timeout_ms": 500.0})",
      R"({"lease_seconds": -1})",
      R"({"lease_seconds": 4294967296})",
      R"({"enabled": "yes"})",
      R"({"gateway": null})",
      R"({"protocol": " pcp", "upnp_service": 5})",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13]",
      "5",
      R"("pcp")",
  };
  for (const char* text : unreadable) {
    PortMappingConfig c = mapping_section(text);
    // Fatal, because the optional is dereferenced two lines further down.
    ASSERT_TRUE(c.configuration_error) << text;
    // Holds even for the texts that say enabled false, so a mistyped section can't pass for one
    // that is switched off.
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(mapping_check_text(c), "invalid port_mapping configuration: " + *c.configuration_error) << text;
  }
  // The error has to name the offending key, not just say that the section is bad.
  EXPECT_NE(mapping_section(R"({"enabled": false, "extra": 1})").configuration_error->find("extra"), std::string::npos);
  // Null means absent for the three UPnP texts, and texts are kept as written.
  PortMappingConfig c = mapping_section(R"({"upnp_service": null, "protocol": " pcp"})");
  EXPECT_FALSE(c.configuration_error);
  EXPECT_EQ(c.protocol, " pcp");
  // Equality covers the carried error too.
  EXPECT_NE(mapping_section(R"({"a": 1})"), mapping_section(R"({"b": 1})"));
}

TEST(PortMappingCheck, Table) {
  // Shared tail of the UPnP rows. It leaves out the internal address and the control URL, so each
  // row adds just what its rule needs, and it follows a comma because it is spliced into the same
  // object.
  const std::string upnp =
      R"("protocol": "upnp", "gateway": "192.168.1.1:5000", "allow_real_gateway": true,
         "upnp_service": "urn:schemas-upnp-org:service:WANIPConnection:1")";
  struct Case {
    std::string body;  // inside the section's braces
    std::string expected;
  } cases[] = {
      {R"("enabled": false, "gateway": "8.8.8.8:1")", "disabled"},
      {R"("enabled": true)", "port_mapping gateway must be literal IP:port"},
      {R"("enabled": true, "gateway": "router.lan:5351")", "port_mapping gateway must be literal IP:port"},
      {R"("enabled": true, "gateway": " 127.0.0.1:5351")", "port_mapping gateway must be literal IP:port"},
      {R"("enabled": true, "gateway": "169.254.169.254:80", "allow_real_gateway": true)",
       "port_mapping requires private/loopback gateway; public/link-local/metadata forbidden"},
      {R"("enabled": true, "gateway": "8.8.8.8:5351", "allow_real_gateway": true)",
       "port_mapping requires private/loopback gateway; public/link-local/metadata forbidden"},
      {R"("enabled": true, "gateway": "192.168.1.1:0", "allow_real_gateway": true)",
       "port_mapping requires private/loopback gateway; public/link-local/metadata forbidden"},
      {R"("enabled": true, "gateway": "[::ffff:192.168.1.1]:5351", "allow_real_gateway": true)",
       "port_mapping requires private/loopback gateway; public/link-local/metadata forbidden"},
      {R"("enabled": true, "gateway": "192.168.1.1:5351")", "real gateway requires explicit allow_real_gateway"},
      {R"("enabled": true, "gateway": "192.168.1.1:5351", "allow_real_gateway": true)", "pcp"},
      {R"("enabled": true, "gateway": "172.31.0.1:5351", "allow_real_gateway": true)", "pcp"},
      {R"("enabled": true, "gateway": "172.32.0.1:5351", "allow_real_gateway": true)",
       "port_mapping requires private/loopback gateway; public/link-local/metadata forbidden"},
      {R"("enabled": true, "gateway": "[::1]:5351")", "pcp"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "max_renewals": 9)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "attempts": 0)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "attempts": 6)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "timeout_ms": 0)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "timeout_ms": 5001)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "session_seconds": 31)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "session_seconds": 0)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "lease_seconds": 86401)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "lease_seconds": 0)", "mapping session/retry/lease budget invalid"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "timeout_ms": 5000, "attempts": 5, "max_renewals": 0,
          "session_seconds": 1, "lease_seconds": 86400)", "pcp"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "protocol": "PCP")",
       "unsupported mapping protocol; expected pcp/natpmp/upnp"},
      {R"("enabled": true, "gateway": "[fd00::1]:5351", "protocol": "natpmp", "allow_real_gateway": true)",
       "NAT-PMP requires IPv4 gateway"},
      {R"("enabled": true, "gateway": "[fd00::1]:5351", "protocol": "pcp", "allow_real_gateway": true)", "pcp"},
      {R"("enabled": true, "gateway": "127.0.0.1:5351", "protocol": "natpmp")", "natpmp"},
      {R"("enabled": true, )" + upnp, "UPnP requires explicit internal IPv4"},
      {R"("enabled": true, "upnp_internal_ip": "10.0.0.05", )" + upnp, "invalid IPv4 address syntax"},
      {R"("enabled": true, "upnp_internal_ip": "fd00::5", )" + upnp, "invalid IPv4 address syntax"},
      {R"("enabled": true, "upnp_internal_ip": "8.8.8.8", )" + upnp, "UPnP internal IP must be local IPv4"},
      {R"("enabled": true, "upnp_internal_ip": "10.0.0.5", )" + upnp, "UPnP requires explicit control URL"},
      {R"("enabled": true, "upnp_internal_ip": "10.0.0.5", "upnp_control_url": "http://192.168.1.1:5000/ctl",
          "protocol": "upnp", "gateway": "192.168.1.1:5000", "allow_real_gateway": true)",
       "UPnP requires explicit service URN"},
      {R"("enabled": true, "upnp_internal_ip": "10.0.0.5", "upnp_control_url": "http://192.168.1.1:5000/ctl", )" + upnp,
       "upnp"},
      // The UPnP service check's own refusal is the result.
      {R"("enabled": true, "upnp_internal_ip": "10.0.0.5", "upnp_control_url": "http://192.168.1.2:5000/ctl", )" + upnp,
       "UPnP URL outside explicit gateway allowlist"},
  };
  // The body is printed on a mismatch, which is the only way to tell the rows apart in the output.
  for (const auto& c : cases) EXPECT_EQ(mapping_check_text(mapping_section("{" + c.body + "}")), c.expected) << c.body;
}

TEST(PortMappingCheck, FillsThePolicyAndTheUpnpPlan) {
  auto r = check_port_mapping_config(mapping_section(R"({"enabled": true, "gateway": "127.0.0.1:5351"})"));
  ASSERT_TRUE(r);
  const auto& p = std::get<port_mapping::MappingPolicy>(*r);
  EXPECT_TRUE(p.enabled);
  // The gateway text has become a numeric endpoint by now, so the policy's user parses nothing.
  EXPECT_EQ(p.gateway, port_mapping::Endpoint(asio::ip::make_address("127.0.0.1"), 5351));
  EXPECT_EQ(p.lease_seconds, 120u);
  // The section has no setting for a maximum; the policy's ceiling is expected to equal the
  // requested lease.
  EXPECT_EQ(p.max_lease_seconds, 120u);
  EXPECT_EQ(p.attempts, 3);
  EXPECT_EQ(p.timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(p.max_renewals, 8);
  EXPECT_FALSE(p.allow_real_gateway);
  // The result must also pass the port-mapping module's own check, which keeps the two sets of
  // rules in agreement.
  EXPECT_TRUE(port_mapping::check_mapping_policy(p));

  // 700 and 90 differ from the defaults of 500 and 120, so a value that was not carried over would
  // show. The loopback gateway needs no allow_real_gateway.
  auto u = check_port_mapping_config(mapping_section(
      R"({"enabled": true, "protocol": "upnp", "gateway": "127.0.0.1:5000", "timeout_ms": 700, "lease_seconds": 90,
          "upnp_internal_ip": "192.168.0.9", "upnp_control_url": "http://127.0.0.1:5000/ctl",
          "upnp_service": "urn:schemas-upnp-org:service:WANPPPConnection:1"})"));
  ASSERT_TRUE(u) << u.error().message();
  const auto& plan = std::get<UpnpMappingPlan>(*u);
  // The internal address is held beside the settings, already parsed, and is a different host from
  // the gateway.
  EXPECT_EQ(plan.internal_ip, asio::ip::make_address_v4("192.168.0.9"));
  EXPECT_EQ(plan.settings.control_url, "http://127.0.0.1:5000/ctl");
  EXPECT_EQ(plan.settings.timeout, std::chrono::milliseconds(700));
  EXPECT_EQ(plan.settings.lease_seconds, 90u);
  EXPECT_TRUE(plan.settings.enabled);
}

}  // namespace
}  // namespace linkrill::config
