// Numeric socket-address texts of the configuration and the address classes
// its checks use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "net/common/socket_addr.hpp"

namespace linkrill::config {

using SocketAddr = asio::ip::udp::endpoint;

using linkrill::parse_ipv4;
using linkrill::parse_socket_addr;

// Dotted IPv4 and port; IPv6 in its RFC 5952 form inside brackets, then the port.
std::string socket_addr_text(const SocketAddr& addr);

// IPv4 10/8, 127/8, 172.16/12, 192.168/16; IPv6 fc00::/7 or exactly ::1. An
// IPv4-mapped IPv6 address is neither.
bool is_private_or_loopback(const asio::ip::address& a);
// IPv4 127/8, IPv6 exactly ::1.
bool is_loopback(const asio::ip::address& a);
bool is_private_ipv4(const asio::ip::address_v4& a);

}  // namespace linkrill::config
