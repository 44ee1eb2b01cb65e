/*
 * Writes an endpoint as text and sorts addresses into private and loopback classes by comparing
 * their leading bytes; the general private test hands IPv4 addresses to the IPv4 one.
 */
#include "net/config/socket_addr.hpp"

#include <arpa/inet.h>

namespace linkrill::config {

std::string socket_addr_text(const SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v4()) return a.to_v4().to_string() + ":" + std::to_string(addr.port());
  const auto v6 = a.to_v6();
  char buf[INET6_ADDRSTRLEN] = {};
  const auto bytes = v6.to_bytes();
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  // The buffer holds the bare address, so a nonzero scope is added by number, inside the brackets.
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out + "]:" + std::to_string(addr.port());
}

bool is_private_ipv4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask keeps the high four bits: 31 gives 16 and matches, 32 gives 32 and doesn't.
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool is_private_or_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return is_private_ipv4(a.to_v4());
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC || a.to_v6().is_loopback();
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

}  // namespace linkrill::config
