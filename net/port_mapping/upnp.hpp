// UPnP IGD control without discovery: the checked target, the SOAP 1.1
// request, one bounded HTTP/1.1 exchange per action and the strict reading of
// the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "net/common/error.hpp"
#include "net/port_mapping/gateway.hpp"

namespace linkrill::port_mapping {

struct UpnpSettings {
  std::string control_url;
  std::string service;
  std::chrono::nanoseconds timeout{0};
  Endpoint gateway;
  std::uint32_t lease_seconds = 0;
  bool enabled = false;
  bool allow_real_gateway = false;
};

struct UpnpTarget : UpnpSettings {
  std::string control_path;
  std::string description;  // "p2p-" + 24 hex digits, fresh per check
};

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

struct SoapResponse {
  std::map<std::string, std::string> args;
};
struct SoapFault {
  std::uint16_t code = 0;
};
using SoapReply = std::variant<SoapResponse, SoapFault>;

Result<UpnpTarget> check_upnp_service(const UpnpSettings& settings);

// The whole HTTP request (headers and body) for one action.
std::string upnp_request_bytes(const UpnpTarget& target, std::string_view action,
                               std::string_view arguments);

asio::awaitable<Result<SoapReply>> upnp_soap_request(const UpnpTarget& target,
                                                     std::string_view action,
                                                     std::string_view arguments);
asio::awaitable<Result<SoapReply>> upnp_http_exchange(const UpnpTarget& target,
                                                      std::string request,
                                                      std::string action);

// Checks a complete HTTP response (status line, headers, body) and reads its
// SOAP body. Limits on the total size are the exchange's business.
Result<SoapReply> parse_http_response(std::string_view response, std::string_view action,
                                      std::string_view service);
Result<SoapReply> parse_soap_response(std::string_view body, std::string_view action,
                                      std::string_view service);

Result<std::string> soap_arg(const SoapReply& reply, std::string_view name);

std::string upnp_delete_args(std::uint16_t external_port);
std::string upnp_add_args(std::uint16_t external_port, std::uint16_t internal_port,
                          const asio::ip::address_v4& internal_client,
                          std::string_view description, std::uint32_t lease_seconds);

asio::awaitable<Result<SoapReply>> upnp_get_entry(const UpnpTarget& target,
                                                  std::uint16_t external_port);

Result<void> verify_upnp_entry(const UpnpTarget& target, const SoapReply& reply,
                               const Endpoint& node);

// Decimal reading of reply and header numbers: an optional "+" then digits.
template <class T>
Result<T> parse_decimal(std::string_view text);

inline constexpr std::size_t kUpnpResponseLimit = 65536;
inline constexpr std::size_t kUpnpHeaderLimit = 8192;

}  // namespace linkrill::port_mapping
