// The one parser of numeric socket-address texts in the library.
#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace linkrill {

// "a.b.c.d:port" or "[ipv6]:port"; a numeric scope id may follow the IPv6
// address after '%' (no interface names). No host names, no blanks, no
// leading zeros in IPv4, a decimal port.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text);

}  // namespace linkrill
