/*
 * Tests the UPnP client from settings check to verified mapping, comparing exact request bytes and
 * exact error texts, so rewording a message breaks a test. Targets come from check_upnp_service,
 * because the request builder, the exchange and the ownership check take its result rather than
 * raw settings. The parsers are first fed strings directly; the fixture at the end then sends
 * replies through a local mock server, which adds the size limits and the timeout. Most tables
 * hold a null error for a case that must succeed and name the case in the failure output.
 */
#include "net/port_mapping/upnp.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "net/port_mapping/test_support.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace std::chrono_literals;
using testing::http_ok;
using testing::soap_body;
using testing::soap_fault;

// Serves both as the service in the settings and as the namespace of the sample replies; the
// parser compares the two, so they have to agree.
const std::string kWanIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Baseline that passes the check unchanged. The gateway address and port repeat those in the URL,
// so an edit to one side alone trips the allowlist.
UpnpSettings real_settings() {
  UpnpSettings s;
  s.control_url = "http://192.168.1.1:5000/ctl/IPConn";
  s.service = kWanIp1;
  s.timeout = 2s;
  s.gateway = Endpoint(asio::ip::make_address("192.168.1.1"), 5000);
  s.lease_seconds = 3600;
  s.enabled = true;
  s.allow_real_gateway = true;
  return s;
}

// Since each row changes as little as possible, the message also shows which check comes first.
// The disabled row clears all settings, yet only the disabled error is reported. The link-local
// row leaves the URL on the old address, yet the gateway range is reported, not the mismatch with
// the URL.
TEST(UpnpService, UrlAndPolicyTable) {
  struct Case {
    const char* name;
    std::function<void(UpnpSettings&)> edit;
    const char* error;
  };
  auto gw = [](const char* a, std::uint16_t p) { return Endpoint(asio::ip::make_address(a), p); };
  // The length limit leaves out the leading slash: "/" plus 2048 letters is accepted, one more
  // letter is refused.
  const std::string path2048(2048, 'a');
  const std::vector<Case> cases = {
      {"valid", [](UpnpSettings&) {}, nullptr},
      {"disabled", [](UpnpSettings& s) { s = UpnpSettings{}; }, "UPnP disabled"},
      {"link-local gateway", [&](UpnpSettings& s) { s.gateway = gw("169.254.1.1", 5000); },
       "UPnP gateway must be explicit private/loopback IP; public/link-local/metadata addresses refused"},
      {"public gateway", [&](UpnpSettings& s) { s.gateway = gw("8.8.8.8", 5000); },
       "UPnP gateway must be explicit private/loopback IP; public/link-local/metadata addresses refused"},
      {"gateway port 0", [&](UpnpSettings& s) { s.gateway = gw("192.168.1.1", 0); },
       "UPnP gateway must be explicit private/loopback IP; public/link-local/metadata addresses refused"},
      {"loopback only", [](UpnpSettings& s) { s.allow_real_gateway = false; }, "UPnP loopback-only policy"},
      {"service v3", [](UpnpSettings& s) { s.service = "urn:schemas-upnp-org:service:WANIPConnection:3"; },
       "unsupported UPnP service"},
      {"timeout 0", [](UpnpSettings& s) { s.timeout = 0s; }, "invalid bounded UPnP policy"},
      {"timeout 6s", [](UpnpSettings& s) { s.timeout = 6s; }, "invalid bounded UPnP policy"},
      {"lease 86401", [](UpnpSettings& s) { s.lease_seconds = 86401; }, "invalid bounded UPnP policy"},
      {"https", [](UpnpSettings& s) { s.control_url = "https://192.168.1.1:5000/ctl"; },
       "only explicit literal HTTP control URL supported"},
      {"capital scheme", [](UpnpSettings& s) { s.control_url = "HTTP://192.168.1.1:5000/ctl"; },
       "only explicit literal HTTP control URL supported"},
      {"no path", [](UpnpSettings& s) { s.control_url = "http://192.168.1.1:5000"; }, "UPnP URL needs absolute path"},
      {"host name", [](UpnpSettings& s) { s.control_url = "http://router.lan:5000/ctl"; },
       "URL authority must be literal IP:port, no DNS/userinfo"},
      {"userinfo", [](UpnpSettings& s) { s.control_url = "http://u@192.168.1.1:5000/ctl"; },
       "URL authority must be literal IP:port, no DNS/userinfo"},
      {"no port", [](UpnpSettings& s) { s.control_url = "http://192.168.1.1/ctl"; },
       "URL authority must be literal IP:port, no DNS/userinfo"},
      {"other port", [&](UpnpSettings& s) { s.gateway = gw("192.168.1.1", 5001); },
       "UPnP URL outside explicit gateway allowlist"},
      {"space in path", [](UpnpSettings& s) { s.control_url = "http://192.168.1.1:5000/a b"; }, "invalid UPnP URL path"},
      {"hash in path", [](UpnpSettings& s) { s.control_url = "http://192.168.1.1:5000/a#b"; }, "invalid UPnP URL path"},
      {"backslash in path", [](UpnpSettings& s) { s.control_url = "http://192.168.1.1:5000/a\\b"; },
       "invalid UPnP URL path"},
      {"path 2048", [&](UpnpSettings& s) { s.control_url = "http://192.168.1.1:5000/" + path2048; }, nullptr},
      {"path 2049", [&](UpnpSettings& s) { s.control_url = "http://192.168.1.1:5000/" + path2048 + "a"; },
       "invalid UPnP URL path"},
      {"ipv6 ula",
       [&](UpnpSettings& s) {
         // Both fields move together, otherwise this would fail as a URL outside the allowlist.
         // The URL needs brackets around the IPv6 literal, the gateway address has none.
         s.gateway = gw("fd00::1", 5000);
         s.control_url = "http://[fd00::1]:5000/ctl";
       },
       nullptr},
  };
  // Fresh settings per row keep one edit from leaking into the next.
  for (const auto& c : cases) {
    auto s = real_settings();
    c.edit(s);
    auto r = check_upnp_service(s);
    // ASSERT, not EXPECT, guards the result: it leaves the test before error() is read on a
    // success. In the other branch the streamed error() is evaluated only when the assertion has
    // failed.
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // Equal settings must still give different descriptions, because verify_upnp_entry uses the
  // description to tell this client's mapping from another one. A cached or constant value would
  // fail here.
  auto a = check_upnp_service(real_settings());
  auto b = check_upnp_service(real_settings());
  EXPECT_EQ(a->control_path, "/ctl/IPConn");
  EXPECT_TRUE(std::regex_match(a->description, std::regex("p2p-[0-9a-f]{24}")));
  EXPECT_NE(a->description, b->description);
}

// Compares the request byte for byte, so header order, quoting and CRLFs are fixed as well as the
// content.
TEST(UpnpService, GoldenRequestBytes) {
  auto t = check_upnp_service(real_settings()).value();
  std::string req = upnp_request_bytes(t, "DeletePortMapping", upnp_delete_args(40000));
  // Kept apart from the headers so that the expected Content-Length is computed from this text and
  // stays right when the body is edited.
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
      "</u:DeletePortMapping></s:Body></s:Envelope>";
  EXPECT_EQ(req,
            "POST /ctl/IPConn HTTP/1.1\r\n"
            "Host: 192.168.1.1:5000\r\n"
            "Content-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Connection: close\r\n\r\n" + body);
  // Argument order is part of the expectation. The empty remote host is still sent as an element,
  // and the protocol is UDP without being passed in.
  EXPECT_EQ(upnp_add_args(1, 2, asio::ip::make_address_v4("10.0.0.2"), "p2p-x", 60),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>1</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>2</NewInternalPort><NewInternalClient>10.0.0.2</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>p2p-x</NewPortMappingDescription>"
            "<NewLeaseDuration>60</NewLeaseDuration>");
  // An IPv6 host must keep its brackets in the Host header, or the port could not be told from the
  // address. The CRLFs in the search text make it match the whole header line.
  auto v6 = real_settings();
  v6.gateway = Endpoint(asio::ip::make_address("fd00::1"), 5000);
  v6.control_url = "http://[fd00::1]:5000/c";
  EXPECT_NE(upnp_request_bytes(check_upnp_service(v6).value(), "X", "").find("\r\nHost: [fd00::1]:5000\r\n"),
            std::string::npos);
}

// The namespace is a parameter so that a row can build an otherwise correct reply for the wrong
// service.
std::string ext_ip_response(const std::string& ns = kWanIp1) {
  return soap_body("<u:GetExternalIPAddressResponse xmlns:u=\"" + ns +
                   "\"><NewExternalIPAddress>203.0.113.5</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
}

// The parser accepts a narrow XML subset and refuses the rest rather than interpreting it:
// entities, CDATA, doctypes and processing instructions are errors, while comments and whitespace
// around the envelope are skipped. A SOAP fault is a successful parse, which is why its row has no
// error.
TEST(SoapParser, Table) {
  const std::string env = "http://schemas.xmlsoap.org/soap/envelope/";
  // Puts the given fields inside a correct response element, so only the field content can cause
  // the error.
  auto resp = [](const std::string& inner) {
    return soap_body("<u:GetExternalIPAddressResponse xmlns:u=\"" + kWanIp1 + "\">" + inner +
                     "</u:GetExternalIPAddressResponse>");
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // A comment inside a value splits its text in two, and "1" and "2" are refused instead of being
  // joined to "12". Repeated empty fields carry no text and so have an error of their own. The row
  // with both response and fault cuts the fault element out of a full fault envelope, from its
  // opening tag up to the closing body tag, and places it behind a valid response. Fault codes
  // must fit 16 bits, so 65536 is one too large; an empty code counts as missing, not as a bad
  // number.
  const std::vector<Case> cases = {
      {"response", ext_ip_response(), nullptr},
      {"comment and whitespace", "<!-- c -->\n" + ext_ip_response() + "\n", nullptr},
      {"empty response element",
       soap_body("<u:GetExternalIPAddressResponse xmlns:u=\"" + kWanIp1 + "\"/>"), nullptr},
      {"fault", soap_fault(714), nullptr},
      {"entity reference", resp("<NewExternalIPAddress>a&amp;b</NewExternalIPAddress>"), "unsupported SOAP XML construct"},
      {"character reference", resp("<NewExternalIPAddress>&#65;</NewExternalIPAddress>"), "unsupported SOAP XML construct"},
      {"cdata", resp("<NewExternalIPAddress><![CDATA[x]]></NewExternalIPAddress>"), "unsupported SOAP XML construct"},
      {"doctype", "<!DOCTYPE x>" + ext_ip_response(), "unsupported SOAP XML construct"},
      {"processing instruction", "<?pi x?>" + ext_ip_response(), "unsupported SOAP XML construct"},
      {"nested value", resp("<NewExternalIPAddress><a>1</a></NewExternalIPAddress>"), "nested SOAP value refused"},
      {"duplicate field", resp("<NewExternalIPAddress>1</NewExternalIPAddress><NewExternalIPAddress>2</NewExternalIPAddress>"),
       "duplicate/split SOAP field"},
      {"split field", resp("<NewExternalIPAddress>1<!--x-->2</NewExternalIPAddress>"), "duplicate/split SOAP field"},
      {"duplicate empty field", resp("<A/><A/>"), "duplicate SOAP field"},
      {"wrong service namespace", ext_ip_response("urn:schemas-upnp-org:service:WANPPPConnection:1"),
       "wrong UPnP service namespace"},
      {"envelope without namespace", "<Envelope><Body/></Envelope>", "invalid SOAP namespace"},
      {"response and fault", soap_body("<u:GetExternalIPAddressResponse xmlns:u=\"" + kWanIp1 + "\"/>" +
                                       soap_fault(1).substr(soap_fault(1).find("<s:Fault>"),
                                                            soap_fault(1).find("</s:Body>") - soap_fault(1).find("<s:Fault>"))),
       "missing/ambiguous SOAP response"},
      {"neither", soap_body(""), "missing/ambiguous SOAP response"},
      {"unclosed", "<s:Envelope xmlns:s=\"" + env + "\"><s:Body>", "missing/ambiguous SOAP response"},
      {"wrong root", "<s:Body xmlns:s=\"" + env + "\"></s:Body>", "invalid SOAP root"},
      {"two roots", ext_ip_response() + ext_ip_response(), "invalid SOAP root"},
      {"two bodies", "<s:Envelope xmlns:s=\"" + env + "\"><s:Body></s:Body><s:Body></s:Body></s:Envelope>",
       "duplicate/misplaced SOAP body"},
      {"other envelope child", "<s:Envelope xmlns:s=\"" + env + "\"><s:Header></s:Header></s:Envelope>",
       "unsupported SOAP envelope child"},
      {"other body child", soap_body("<x>1</x>"), "unexpected SOAP body child"},
      {"misplaced response",
       "<s:Envelope xmlns:s=\"" + env + "\"><u:GetExternalIPAddressResponse xmlns:u=\"" + kWanIp1 + "\"/></s:Envelope>",
       "unexpected empty SOAP element"},
      {"text in body", soap_body("oops"), "unexpected SOAP text"},
      {"text outside root", "junk", "SOAP text outside root"},
      {"empty body element", "<s:Envelope xmlns:s=\"" + env + "\"><s:Body/></s:Envelope>", "unexpected empty SOAP element"},
      {"mismatched end tag", "<s:Envelope xmlns:s=\"" + env + "\"><s:Body></s:Envelope>", "malformed XML: mismatched end tag s:Envelope"},
      {"fault without code", soap_body("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"), "missing UPnP fault code"},
      {"fault code negative", soap_body("<s:Fault><detail><errorCode>-1</errorCode></detail></s:Fault>"),
       "invalid digit found in string"},
      {"fault code 65536", soap_fault(65536), "number too large to fit in target type"},
      {"fault code empty", soap_body("<s:Fault><detail><errorCode></errorCode></detail></s:Fault>"),
       "missing UPnP fault code"},
  };
  for (const auto& c : cases) {
    auto r = parse_soap_response(c.body, "GetExternalIPAddress", kWanIp1);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // Callers get fields by name from the parsed reply; a missing one is an error that names the
  // field, not an empty string.
  auto ok = parse_soap_response(ext_ip_response(), "GetExternalIPAddress", kWanIp1);
  EXPECT_EQ(soap_arg(*ok, "NewExternalIPAddress").value(), "203.0.113.5");
  EXPECT_EQ(soap_arg(*ok, "Nope").error().message(), "missing SOAP field Nope");
  auto fault = parse_soap_response(soap_fault(714), "GetExternalIPAddress", kWanIp1);
  EXPECT_EQ(std::get<SoapFault>(*fault).code, 714);
  // The action "X" matches nothing in the reply, yet the fault is accepted: a fault is not tied to
  // the action asked for. The leading plus is allowed by parse_decimal, so "+713" reads as 713.
  auto plus = parse_soap_response(soap_body("<s:Fault><detail><errorCode>+713</errorCode></detail></s:Fault>"),
                                  "X", kWanIp1);
  EXPECT_EQ(std::get<SoapFault>(*plus).code, 713);
}

// Responses captured from miniupnpd 2.3.1.
TEST(SoapParser, MiniupnpdResponses) {
  const std::string v2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  // The stated length has to equal the body exactly: 23 bytes of XML declaration with its line
  // break, 329 of envelope and 2 of trailing line break make 354. Reformatting the text breaks the
  // match. The Ext header shows that an empty header value is accepted.
  const std::string ext =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: 354\r\n"
      "Server: Debian/6.18.44-fc-v1782 UPnP/1.1 MiniUPnPd/2.3.1\r\nExt:\r\n\r\n<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddressResponse "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\"><NewExternalIPAddress>11.0.0.1</NewExternalIPAddress>"
      "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>\r\n";
  auto r = parse_http_response(ext, "GetExternalIPAddress", v2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(soap_arg(*r, "NewExternalIPAddress").value(), "11.0.0.1");
  // Here the body has neither declaration nor trailing line break, and its 402 bytes are the
  // envelope alone. The error code sits one level deeper than in the short table rows, inside an
  // element with its own default namespace.
  const std::string fault =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
      "Content-Length: 402\r\nServer: Debian/6.18.44-fc-v1782 UPnP/1.1 MiniUPnPd/2.3.1\r\nExt:\r\n\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
      "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
      "<errorCode>714</errorCode><errorDescription>NoSuchEntryInArray</errorDescription></UPnPError></detail>"
      "</s:Fault></s:Body></s:Envelope>";
  r = parse_http_response(fault, "GetSpecificPortMappingEntry", v2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<SoapFault>(*r).code, 714);
}

// A mapping counts as owned only when client, port, description and enabled flag all match and the
// lease is bounded.
TEST(UpnpEntry, OwnershipChecks) {
  auto target = check_upnp_service(real_settings()).value();
  const Endpoint node(asio::ip::make_address("192.168.1.20"), 40000);
  // Starts from an entry that passes and applies the edits; the marker "<drop>" removes a field,
  // which differs from sending it empty. The description is taken from the target because it
  // changes with each check.
  auto entry = [&](std::map<std::string, std::string> edits) {
    std::map<std::string, std::string> a = {{"NewInternalClient", "192.168.1.20"},
                                            {"NewInternalPort", "40000"},
                                            {"NewPortMappingDescription", target.description},
                                            {"NewEnabled", "1"},
                                            {"NewLeaseDuration", "3600"}};
    for (auto& [k, v] : edits) {
      if (v == "<drop>") a.erase(k);
      else a[k] = v;
    }
    return SoapReply(SoapResponse{a});
  };
  const char* not_owned = "UPnP mapping is not owned by this client";
  struct Case {
    const char* name;
    SoapReply reply;
    const char* error;
  };
  // Ports are compared as numbers, so "+40000" equals 40000, but the enabled flag must be the text
  // "1". With 3600 seconds requested, a lease of 3600 passes and 3601 is refused; 0 is refused
  // because it stands for a permanent mapping. A fault reads as not owned.
  const std::vector<Case> cases = {
      {"owned", entry({}), nullptr},
      {"plus port", entry({{"NewInternalPort", "+40000"}}), nullptr},
      {"fault", SoapReply(SoapFault{714}), not_owned},
      {"other client", entry({{"NewInternalClient", "192.168.1.21"}}), not_owned},
      {"other port", entry({{"NewInternalPort", "40001"}}), not_owned},
      {"bad port", entry({{"NewInternalPort", "x"}}), "invalid digit found in string"},
      {"other description", entry({{"NewPortMappingDescription", "p2p-000000000000000000000000"}}), not_owned},
      {"enabled true", entry({{"NewEnabled", "true"}}), not_owned},
      {"lease 0", entry({{"NewLeaseDuration", "0"}}), "UPnP permanent/unbounded lease rejected"},
      {"lease above", entry({{"NewLeaseDuration", "3601"}}), "UPnP permanent/unbounded lease rejected"},
      {"missing field", entry({{"NewEnabled", "<drop>"}}), "missing SOAP field NewEnabled"},
  };
  for (const auto& c : cases) {
    auto r = verify_upnp_entry(target, c.reply, node);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
}

// Client and mock server share one io_context, so a single thread can run both ends of the
// exchange.
struct HttpExchangeTest : ::testing::Test {
  asio::io_context io;
  // Leaves allow_real_gateway off, which a loopback gateway does not need. The server's port goes
  // into both gateway and URL to satisfy the allowlist.
  UpnpTarget target_for(std::uint16_t port, std::chrono::milliseconds timeout = 2000ms) {
    UpnpSettings s;
    s.enabled = true;
    s.gateway = Endpoint(asio::ip::make_address("127.0.0.1"), port);
    s.control_url = "http://127.0.0.1:" + std::to_string(port) + "/ctl";
    s.service = kWanIp1;
    s.timeout = timeout;
    s.lease_seconds = 60;
    return check_upnp_service(s).value();
  }
};

TEST_F(HttpExchangeTest, ResponseTable) {
  const std::string body = ext_ip_response();
  const std::string len = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string response;
    const char* error;
  };
  // Sized so that the header block is exactly 8192 bytes without the closing blank line: 17 for
  // the status line with CRLF, 7 for "X-Pad: ", the padding, and the length header. The two CRLFs
  // left over, after the padding and after the length, cancel out against the four bytes of the
  // terminator only partly counted.
  const std::string big_header = "X-Pad: " + std::string(8192 - 17 - len.size() - 7, 'p');
  // The chunked and gzip rows carry a correct length too, so the encoding alone gets them refused.
  // Two equal length headers are still an error, and a length of 5 is a mismatch, not a request to
  // cut the body. Status 500 is accepted only with a fault. The size limit covers headers and body
  // together: 42 bytes of headers plus 65494 of body give the accepted 65536.
  const std::vector<Case> cases = {
      {"ok", http_ok(body), nullptr},
      {"http 1.0", "HTTP/1.0 200 OK\r\n" + len + "\r\n" + body, nullptr},
      {"identity in capitals", "HTTP/1.1 200 OK\r\nContent-Encoding: IDENTITY\r\n" + len + "\r\n" + body, nullptr},
      {"fault with 500", http_ok(soap_fault(714), "500 Internal Server Error"), nullptr},
      {"fault with 200", http_ok(soap_fault(714)), nullptr},
      {"404", http_ok(body, "404 Not Found"), "UPnP HTTP failure/redirect rejected"},
      {"redirect", http_ok(body, "302 Found"), "UPnP HTTP failure/redirect rejected"},
      {"http 2", "HTTP/2 200 OK\r\n" + len + "\r\n" + body, "UPnP HTTP failure/redirect rejected"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + len + "\r\n" + body,
       "chunked/encoded UPnP response unsupported"},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + len + "\r\n" + body,
       "compressed UPnP response unsupported"},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n" + body, "UPnP content length mismatch or missing"},
      {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body, "UPnP content length mismatch or missing"},
      {"duplicate length", "HTTP/1.1 200 OK\r\n" + len + len + "\r\n" + body, "duplicate content length"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n" + body, "invalid digit found in string"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n" + len + "\r\n" + body, "malformed HTTP header"},
      {"no blank line", "HTTP/1.1 200 OK\r\n" + len, "invalid HTTP headers"},
      {"bad utf-8 header", "HTTP/1.1 200 OK\r\nX: \xff\r\n" + len + "\r\n" + body, "invalid HTTP headers"},
      {"response with 500", http_ok(body, "500 Internal Server Error"), "HTTP error without SOAP fault"},
      {"headers 8192", "HTTP/1.1 200 OK\r\n" + big_header + "\r\n" + len + "\r\n" + body, nullptr},
      {"headers 8193", "HTTP/1.1 200 OK\r\n" + big_header + "p\r\n" + len + "\r\n" + body, "UPnP headers exceed bound"},
      {"65537 bytes", http_ok(body + std::string(65537 - http_ok(body).size(), ' ')), "UPnP response exceeds bound"},
      {"65536 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 65494\r\n\r\n" + body +
                          std::string(65494 - body.size(), ' '), nullptr},
  };
  // Declared before the server because the handler captures it by reference and picks the reply
  // for the current row when a request arrives.
  std::size_t i = 0;
  testing::MockHttpServer server(io, [&](const std::string&) { return cases[i].response; });
  auto target = target_for(server.port());
  for (; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = testing::run_sync(io, upnp_soap_request(target, "GetExternalIPAddress", ""));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // One request per row proves that a refused reply is not retried.
  EXPECT_EQ(server.requests.size(), cases.size());
  EXPECT_EQ(server.requests[0], upnp_request_bytes(target, "GetExternalIPAddress", ""));
}

TEST_F(HttpExchangeTest, SilentServerTimesOut) {
  testing::MockHttpServer server(io, [](const std::string&) { return std::string(); });
  // The temporary target is passed by reference and lives until run_sync returns, so the call has
  // to stay one expression. The 100 ms timeout replaces the default 2 s to keep the test short.
  auto r = testing::run_sync(io, upnp_soap_request(target_for(server.port(), 100ms), "GetExternalIPAddress", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UPnP request timeout");
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut));
}

}  // namespace
}  // namespace linkrill::port_mapping
