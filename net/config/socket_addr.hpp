// Numeric socket-address texts of the configuration and the address classes
// its checks use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace linkrill::config {

using SocketAddr = asio::ip::udp::endpoint;

// "a.b.c.d:port" or "[ipv6]:port" (a numeric scope id may follow the IPv6
// address after '%'); no host names, no blanks, no leading zeros in IPv4.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text);

// Dotted IPv4 and port; IPv6 in its RFC 5952 form inside brackets, then the port.
std::string socket_addr_text(const SocketAddr& addr);

// IPv4 10/8, 127/8, 172.16/12, 192.168/16; IPv6 fc00::/7 or exactly ::1. An
// IPv4-mapped IPv6 address is neither.
bool is_private_or_loopback(const asio::ip::address& a);
// IPv4 127/8, IPv6 exactly ::1.
bool is_loopback(const asio::ip::address& a);
bool is_private_ipv4(const asio::ip::address_v4& a);

}  // namespace linkrill::config
