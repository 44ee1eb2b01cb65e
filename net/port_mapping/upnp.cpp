/*
 * Talks to a UPnP gateway over plain HTTP: it vets the settings, sends one SOAP action per
 * connection and judges the reply strictly. check_upnp_service turns settings into an UpnpTarget
 * that the later calls rely on. upnp_soap_request builds the request and runs upnp_http_exchange
 * under a timeout; the bytes read pass through parse_http_response and parse_soap_response to
 * become a SoapResponse or a SoapFault. verify_upnp_entry compares a looked-up mapping with the
 * target's random description, so one target has to serve for the whole life of a mapping.
 */
#include "net/port_mapping/upnp.hpp"

#include <charconv>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "net/common/hash.hpp"
#include "net/common/timeout.hpp"
#include "net/common/utf8.hpp"
#include "net/port_mapping/failures.hpp"
#include "net/port_mapping/xml.hpp"

namespace linkrill::port_mapping {
namespace {

// The masks cover blocks: 172 with a second byte of 16 to 31, since 31 & 0xf0 is 16, and IPv6
// addresses starting with fc or fd. Link-local addresses and IPv4 written in v4-mapped IPv6 form
// match no branch and give false.
bool private_or_loopback(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  auto v6 = a.to_v6();
  return v6 == asio::ip::address_v6::loopback() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

bool loopback(const asio::ip::address& a) {
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6() == asio::ip::address_v6::loopback();
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<Endpoint> parse_literal_authority(std::string_view auth) {
  std::string_view host, port;
  if (auth.starts_with("[")) {
    // In "[v6]:80" the "]:" is at 3, so the host is the two characters from 1 and the port starts
    // at 5.
    auto close = auth.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    port = auth.substr(close + 2);
  } else {
    // The last colon is used, so an IPv6 address without brackets leaves a host with colons in it,
    // which the IPv4 parser below rejects.
    auto colon = auth.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  // At most five digits keep value at or below 99999, so it cannot overflow before the range
  // check. Port 0 passes here; check_upnp_service stops it through the gateway port.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  asio::error_code ec;
  asio::ip::address addr;
  if (auth.starts_with("[")) {
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    addr = v6;
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    addr = v4;
  }
  return Endpoint(addr, static_cast<std::uint16_t>(value));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The path goes into the request line as it stands, so a space or line break in it would cut the
// line short. Bytes above 0x7e fail whether char is signed or not.
bool allowed_path_byte(char c) { return c >= 0x21 && c <= 0x7e && c != '#' && c != '\\'; }

}  // namespace

// One leading plus is accepted and the whole text must be consumed: "+80" gives 80, while "80 ",
// "-1" and "++1" are invalid digits and "+" counts as empty. For a 16-bit type "70000" is reported
// as too large.
template <class T>
Result<T> parse_decimal(std::string_view text) {
  std::string_view digits = text.starts_with("+") ? text.substr(1) : text;
  if (digits.empty()) return bad("cannot parse integer from empty string");
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return bad("number too large to fit in target type");
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return bad("invalid digit found in string");
  return value;
}
// The template body is in this source file, so other files can link just to the types instantiated
// here; a further type needs its own line.
template Result<std::uint16_t> parse_decimal<std::uint16_t>(std::string_view);
template Result<std::uint32_t> parse_decimal<std::uint32_t>(std::string_view);
template Result<std::uint64_t> parse_decimal<std::uint64_t>(std::string_view);

Result<UpnpTarget> check_upnp_service(const UpnpSettings& s) {
  if (!s.enabled) return refuse("UPnP disabled");
  if (s.gateway.port() == 0 || !private_or_loopback(s.gateway.address()))
    return refuse(
        "UPnP gateway must be explicit private/loopback IP; public/link-local/metadata addresses refused");
  if (!s.allow_real_gateway && !loopback(s.gateway.address())) return refuse("UPnP loopback-only policy");
  if (s.service != "urn:schemas-upnp-org:service:WANIPConnection:1" &&
      s.service != "urn:schemas-upnp-org:service:WANIPConnection:2" &&
      s.service != "urn:schemas-upnp-org:service:WANPPPConnection:1")
    return refuse("unsupported UPnP service");
  if (s.timeout <= std::chrono::nanoseconds::zero() || s.timeout > std::chrono::seconds(5) ||
      s.lease_seconds < 1 || s.lease_seconds > 86400)
    return refuse("invalid bounded UPnP policy");
  std::string_view url = s.control_url;
  if (!url.starts_with("http://")) return refuse("only explicit literal HTTP control URL supported");
  // With the 7-character scheme removed, "host:80/ctl/x" splits at the first slash into authority
  // "host:80" and rest "ctl/x"; the slash is put back in control_path.
  url.remove_prefix(7);
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return refuse("UPnP URL needs absolute path");
  auto authority = parse_literal_authority(url.substr(0, slash));
  if (!authority) return refuse("URL authority must be literal IP:port, no DNS/userinfo");
  // Connecting and the Host header use the gateway endpoint, so the URL may not name a different
  // one from that vetted above.
  if (!same_endpoint_exact(*authority, s.gateway)) return refuse("UPnP URL outside explicit gateway allowlist");
  std::string_view rest = url.substr(slash + 1);
  if (rest.size() > 2048) return refuse("invalid UPnP URL path");
  for (char c : rest)
    if (!allowed_path_byte(c)) return refuse("invalid UPnP URL path");
  UpnpTarget t;
  static_cast<UpnpSettings&>(t) = s;
  t.control_path = "/" + std::string(rest);
  // Fresh on each call, so a second target made from the same settings does not recognise entries
  // added under the first.
  t.description = "p2p-" + to_hex(random_array<12>());
  return t;
}

// action and arguments are inserted as they stand, so arguments must already be well-formed XML.
// The body is finished before the headers because Content-Length needs its size.
std::string upnp_request_bytes(const UpnpTarget& t, std::string_view action,
                               std::string_view arguments) {
  std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"";
  body += kSoapEnvelopeNs;
  body += "\"><s:Body><u:";
  body += action;
  body += " xmlns:u=\"" + t.service + "\">";
  body += arguments;
  body += "</u:";
  body += action;
  body += "></s:Body></s:Envelope>";
  const auto& a = t.gateway.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  host += ":" + std::to_string(t.gateway.port());
  std::string req = "POST " + t.control_path + " HTTP/1.1\r\n";
  req += "Host: " + host + "\r\n";
  req += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
  req += "SOAPAction: \"" + t.service + "#" + std::string(action) + "\"\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the gateway to close after replying; upnp_http_exchange reads until that end of stream.
  req += "Connection: close\r\n\r\n";
  return req + body;
}

asio::awaitable<Result<SoapReply>> upnp_soap_request(const UpnpTarget& target,
                                                     std::string_view action,
                                                     std::string_view arguments) {
  // One timeout spans connect, write and read together.
  co_return co_await with_timeout(target.timeout,
                                  upnp_http_exchange(target, upnp_request_bytes(target, action, arguments),
                                                     std::string(action)),
                                  Error(ErrorKind::TimedOut, "UPnP request timeout"));
}

// request and action are taken by value so that the coroutine frame owns them across its
// suspensions; target is a reference the caller must keep alive.
asio::awaitable<Result<SoapReply>> upnp_http_exchange(const UpnpTarget& target, std::string request,
                                                      std::string action) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint peer(target.gateway.address(), target.gateway.port());
  auto [cec] = co_await socket.async_connect(peer, use_tuple);
  if (cec) co_return fail(Error::from_error_code(cec, "UPnP connect failed"));
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  (void)written;
  if (wec) co_return fail(Error::from_error_code(wec, "UPnP write failed"));
  std::string response;
  std::array<char, 2048> chunk;
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    // Bytes are stored before the error is examined, and the size test precedes the end-of-stream
    // test, so an oversized reply is refused even when it has ended. The buffer passes the limit
    // by at most one 2048-byte chunk.
    response.append(chunk.data(), n);
    if (response.size() > kUpnpResponseLimit) co_return bad("UPnP response exceeds bound");
    if (rec == asio::error::eof) break;
    if (rec) co_return fail(Error::from_error_code(rec, "UPnP read failed"));
  }
  co_return parse_http_response(response, action, target.service);
}

Result<SoapReply> parse_http_response(std::string_view response, std::string_view action,
                                      std::string_view service) {
  auto split = response.find("\r\n\r\n");
  if (response.size() < 4 || split == std::string_view::npos) return bad("invalid HTTP headers");
  std::string_view head = response.substr(0, split);
  std::string_view body = response.substr(split + 4);
  if (head.size() > kUpnpHeaderLimit) return bad("UPnP headers exceed bound");
  if (!is_utf8(head)) return bad("invalid HTTP headers");
  std::vector<std::string_view> lines;
  // The blank line was cut off with the body, so the last header line has no line break and ends
  // the loop. At least one line is pushed, which makes lines[0] valid even for an empty head.
  for (std::size_t at = 0;;) {
    auto end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  std::vector<std::string_view> parts;
  {
    std::string_view first = lines[0];
    std::size_t i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < first.size()) {
      while (i < first.size() && ws(first[i])) ++i;
      std::size_t start = i;
      while (i < first.size() && !ws(first[i])) ++i;
      if (i > start) parts.push_back(first.substr(start, i - start));
    }
  }
  if (parts.size() < 2 || (parts[0] != "HTTP/1.1" && parts[0] != "HTTP/1.0") ||
      (parts[1] != "200" && parts[1] != "500"))
    return bad("UPnP HTTP failure/redirect rejected");
  // UPnP faults arrive with status 500, so that status is let through and checked against the
  // parsed body at the end.
  const bool status500 = parts[1] == "500";
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return bad("malformed HTTP header");
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = trim(lines[i].substr(colon + 1));
    // Refused whatever its value, because the length check below compares the raw bytes received.
    if (ascii_iequals(name, "transfer-encoding")) return bad("chunked/encoded UPnP response unsupported");
    if (ascii_iequals(name, "content-encoding") && !ascii_iequals(value, "identity"))
      return bad("compressed UPnP response unsupported");
    if (ascii_iequals(name, "content-length")) {
      LR_TRY_ASSIGN(std::uint64_t n, parse_decimal<std::uint64_t>(value));
      if (length) return bad("duplicate content length");
      length = n;
    }
  }
  // Equality also refuses surplus bytes: a length of 100 with 101 bytes received fails just as 99
  // would.
  if (!length || *length != body.size()) return bad("UPnP content length mismatch or missing");
  LR_TRY_ASSIGN(SoapReply reply, parse_soap_response(body, action, service));
  if (status500 && std::holds_alternative<SoapResponse>(reply)) return bad("HTTP error without SOAP fault");
  return reply;
}

// Walks the XML events while stack holds the local names of the open elements, so position checks
// come down to its size and entries. A field value sits at Envelope, Body, action plus "Response",
// field. Elements outside that shape or a Fault are errors.
Result<SoapReply> parse_soap_response(std::string_view body, std::string_view action,
                                      std::string_view service) {
  const std::string expected = std::string(action) + "Response";
  XmlReader reader(body);
  std::vector<std::string> stack;
  bool root_seen = false, body_seen = false, response_seen = false, fault_seen = false;
  std::map<std::string, std::string> args;
  std::optional<std::string> error_code;
  // The response element, when open, is always the third entry.
  auto in_response = [&] { return stack.size() >= 3 && stack[1] == "Body" && stack[2] == expected; };
  auto in_fault = [&] { return stack.size() >= 3 && stack[1] == "Body" && stack[2] == "Fault"; };
  auto body_child = [&] { return stack.size() == 2 && stack[1] == "Body"; };
  for (;;) {
    LR_TRY_ASSIGN(XmlEvent ev, reader.next());
    switch (ev.kind) {
      case XmlEventKind::Start: {
        // Sixteen open elements are the maximum; a seventeenth start is refused.
        if (stack.size() >= 16) return bad("SOAP nesting exceeds bound");
        const std::string& n = ev.local_name;
        if ((n == "Envelope" || n == "Body" || n == "Fault") && ev.ns != kSoapEnvelopeNs)
          return bad("invalid SOAP namespace");
        if (n == expected && ev.ns != service) return bad("wrong UPnP service namespace");
        if (stack.empty()) {
          if (root_seen || n != "Envelope") return bad("invalid SOAP root");
          root_seen = true;
        } else if (n == expected) {
          if (!body_child() || response_seen) return bad("duplicate/misplaced SOAP response");
          response_seen = true;
        } else if (n == "Body") {
          if (stack.size() != 1 || body_seen) return bad("duplicate/misplaced SOAP body");
          body_seen = true;
        } else if (n == "Fault") {
          if (!body_child() || fault_seen) return bad("duplicate/misplaced SOAP fault");
          fault_seen = true;
        } else if (body_child()) {
          return bad("unexpected SOAP body child");
        } else if (stack.size() == 1) {
          return bad("unsupported SOAP envelope child");
        } else if (in_response() && stack.size() > 3) {
          // Four open entries mean a field is already open, so a further element would nest inside
          // its value.
          return bad("nested SOAP value refused");
        }
        stack.push_back(n);
        break;
      }
      case XmlEventKind::End:
        if (stack.empty()) return bad("unbalanced SOAP XML");
        stack.pop_back();
        break;
      case XmlEventKind::Empty: {
        const std::string& n = ev.local_name;
        // A self-closed response is an action without return values. Nothing is pushed, which
        // relies on the reader sending no End event for it.
        if (n == expected && ev.ns == service && body_child() && !response_seen) {
          response_seen = true;
        } else if (in_response() && stack.size() == 3) {
          // A self-closed field is stored as an empty string, whereas one holding just whitespace
          // gets no entry below and soap_arg reports it missing.
          if (!args.emplace(n, std::string()).second) return bad("duplicate SOAP field");
        } else {
          return bad("unexpected empty SOAP element");
        }
        break;
      }
      case XmlEventKind::Text: {
        if (trim(ev.text).empty()) break;
        if (stack.empty()) return bad("SOAP text outside root");
        if (in_response()) {
          // emplace leaves an existing value alone and reports false, so a repeated field or text
          // delivered in two pieces is an error, not a merge.
          if (!args.emplace(stack.back(), ev.text).second) return bad("duplicate/split SOAP field");
        } else if (in_fault()) {
          if (stack.back() == "errorCode") {
            if (error_code) return bad("duplicate/split SOAP field");
            error_code = ev.text;
          }
        } else {
          return bad("unexpected SOAP text");
        }
        break;
      }
      case XmlEventKind::Comment:
      case XmlEventKind::Declaration:
        break;
      case XmlEventKind::CData:
      case XmlEventKind::ProcessingInstruction:
      case XmlEventKind::DocType:
      case XmlEventKind::EntityRef:
        return bad("unsupported SOAP XML construct");
      case XmlEventKind::Eof: {
        // The equality rejects two cases at once: neither response nor fault seen, and both seen.
        if (!stack.empty() || !root_seen || !body_seen || response_seen == fault_seen)
          return bad("missing/ambiguous SOAP response");
        if (response_seen) return SoapReply(SoapResponse{std::move(args)});
        if (!error_code) return bad("missing UPnP fault code");
        // The code must fit 16 bits: "714" yields 714, while "70000" fails the whole reply.
        LR_TRY_ASSIGN(std::uint16_t code, parse_decimal<std::uint16_t>(*error_code));
        return SoapReply(SoapFault{code});
      }
    }
  }
}

Result<std::string> soap_arg(const SoapReply& reply, std::string_view name) {
  if (const auto* r = std::get_if<SoapResponse>(&reply)) {
    auto it = r->args.find(std::string(name));
    if (it != r->args.end()) return it->second;
  }
  return bad("missing SOAP field " + std::string(name));
}

std::string upnp_delete_args(std::uint16_t external_port) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external_port) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

// description goes in as it stands; the one made by check_upnp_service is a prefix plus hex
// digits, which XML takes as plain text.
std::string upnp_add_args(std::uint16_t external_port, std::uint16_t internal_port,
                          const asio::ip::address_v4& internal_client,
                          std::string_view description, std::uint32_t lease_seconds) {
  return upnp_delete_args(external_port) + "<NewInternalPort>" + std::to_string(internal_port) +
         "</NewInternalPort><NewInternalClient>" + internal_client.to_string() +
         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
         std::string(description) + "</NewPortMappingDescription><NewLeaseDuration>" +
         std::to_string(lease_seconds) + "</NewLeaseDuration>";
}

asio::awaitable<Result<SoapReply>> upnp_get_entry(const UpnpTarget& target, std::uint16_t external_port) {
  // The argument string is a temporary that the callee views; awaiting in this same expression
  // keeps it alive until the request ends, which returning the awaitable unawaited would not.
  co_return co_await upnp_soap_request(target, "GetSpecificPortMappingEntry", upnp_delete_args(external_port));
}

// A fault counts as not owned, while a missing or unparsable field returns its own error. The
// client address is compared as text, so the gateway must spell it as to_string does.
Result<void> verify_upnp_entry(const UpnpTarget& target, const SoapReply& reply, const Endpoint& node) {
  auto not_owned = [] { return bad("UPnP mapping is not owned by this client"); };
  if (!std::holds_alternative<SoapResponse>(reply)) return not_owned();
  LR_TRY_ASSIGN(std::string client, soap_arg(reply, "NewInternalClient"));
  if (client != node.address().to_string()) return not_owned();
  LR_TRY_ASSIGN(std::string port_text, soap_arg(reply, "NewInternalPort"));
  LR_TRY_ASSIGN(std::uint16_t port, parse_decimal<std::uint16_t>(port_text));
  if (port != node.port()) return not_owned();
  LR_TRY_ASSIGN(std::string description, soap_arg(reply, "NewPortMappingDescription"));
  if (description != target.description) return not_owned();
  LR_TRY_ASSIGN(std::string enabled, soap_arg(reply, "NewEnabled"));
  if (enabled != "1") return not_owned();
  LR_TRY_ASSIGN(std::string lease_text, soap_arg(reply, "NewLeaseDuration"));
  LR_TRY_ASSIGN(std::uint32_t lease, parse_decimal<std::uint32_t>(lease_text));
  // With target.lease_seconds at 3600, values 1 to 3600 pass; 0, which UPnP uses for a permanent
  // lease, and 3601 are refused.
  if (lease < 1 || lease > target.lease_seconds) return bad("UPnP permanent/unbounded lease rejected");
  return {};
}

}  // namespace linkrill::port_mapping
