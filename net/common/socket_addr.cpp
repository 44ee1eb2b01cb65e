/*
 * Turns numeric address text into Asio endpoints without any name lookup. The port is split off
 * and checked first; a bracketed host is then read as IPv6 with an optional scope, and any other
 * host goes to parse_ipv4. Every refusal is an empty optional, with no reason given.
 */
#include "net/common/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace linkrill {

namespace {

// Decimal digits only, the whole text, within [0, max].
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit value below, so the
  // from_chars result needs no check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  // Compared before narrowing: 65536 cast to a 16-bit port would become 0.
  if (v > max) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  // inet_pton takes exactly four decimal parts and refuses leading zeros.
  if (text.size() > 15) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  // inet_pton writes network byte order, while address_v4 takes its integer in host order.
  return asio::ip::address_v4(ntohl(a.s_addr));
}

std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  // The last colon is the separator because IPv6 text has its own: "[::1]:443" splits into "[::1]"
  // and "443".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal<unsigned short>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    unsigned long scope = 0;
    if (std::size_t pct = inner.find('%'); pct != std::string_view::npos) {
      // "[fe80::1%3]:443" gives scope 3 and address fe80::1; an empty scope or a name such as
      // "eth0" is refused.
      auto s = parse_decimal<unsigned long>(inner.substr(pct + 1), 0xFFFFFFFFul);
      if (!s) return std::nullopt;
      scope = *s;
      inner = inner.substr(0, pct);
    }
    if (inner.size() > 45) return std::nullopt;
    std::string s(inner);
    asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes, scope), *port);
  }
  auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  return asio::ip::udp::endpoint(*v4, *port);
}

}  // namespace linkrill
