/*
 * Compares, normalizes and prints socket addresses, and classifies or extrapolates runs of ports.
 * Comparison tries exact equality first and then the canonical form, in which an IPv4-mapped IPv6
 * address becomes plain IPv4, so a peer seen through a dual-stack socket still matches its IPv4
 * address. The two port functions work on plain numbers and share nothing with the address code.
 */
#include <netinet/in.h>

#include <cstring>

#include "net/stun/stun.hpp"

namespace linkrill::stun {

namespace {

// Reads the raw sockaddr bytes because the asio endpoint has no accessor for this field. The
// result is meaningful only for an IPv6 endpoint, which the caller checks first.
std::uint32_t flow_label(const SocketAddr& a) {
  sockaddr_in6 sa{};
  std::memcpy(&sa, a.data(), std::min<std::size_t>(a.size(), sizeof sa));
  return sa.sin6_flowinfo;
}

bool same_exactly(const SocketAddr& a, const SocketAddr& b) {
  if (a.port() != b.port()) return false;
  const auto x = a.address(), y = b.address();
  if (x.is_v4() && y.is_v4()) return x == y;
  if (x.is_v6() && y.is_v6()) {
    return x.to_v6().to_bytes() == y.to_v6().to_bytes() && x.to_v6().scope_id() == y.to_v6().scope_id() &&
           flow_label(a) == flow_label(b);
  }
  return false;
}

}  // namespace

SocketAddr canonical_socket_addr(const SocketAddr& a) {
  const auto ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), a.port());
  }
  return a;
}

bool same_socket_addr(const SocketAddr& a, const SocketAddr& b) {
  if (same_exactly(a, b)) return true;
  const auto ca = canonical_socket_addr(a), cb = canonical_socket_addr(b);
  // Requiring IPv4 on both sides keeps native IPv6 addresses that differ only in scope or flow
  // info unequal.
  return ca.address().is_v4() && cb.address().is_v4() && ca.address() == cb.address() && ca.port() == cb.port();
}

bool is_native_ipv6(const SocketAddr& a) { return a.address().is_v6() && !a.address().to_v6().is_v4_mapped(); }

std::string_view port_allocation_name(PortAllocation a) {
  switch (a) {
    case PortAllocation::Sequential: return "Sequential";
    case PortAllocation::Random: return "Random";
    case PortAllocation::Unknown: break;
  }
  return "Unknown";
}

PortAllocation classify_port_allocation(std::span<const std::uint16_t> ports) {
  // Two strides are the least that can confirm a pattern, hence three ports.
  if (ports.size() < 3) return PortAllocation::Unknown;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] == 0) return PortAllocation::Unknown;
    for (std::size_t j = 0; j < i; ++j) {
      if (ports[j] == ports[i]) return PortAllocation::Unknown;
    }
  }
  // A drop, such as a wrap from 65535 to 1, gives 0, which can never equal an accepted first
  // stride of 1 to 8.
  auto stride = [&](std::size_t i) { return ports[i] > ports[i - 1] ? ports[i] - ports[i - 1] : 0; };
  const int first = stride(1);
  if (first == 0 || first > 8) return PortAllocation::Random;
  for (std::size_t i = 2; i < ports.size(); ++i) {
    if (stride(i) != first) return PortAllocation::Random;
  }
  return PortAllocation::Sequential;
}

std::vector<std::uint16_t> predict_ports(std::uint16_t base, std::uint16_t step, std::size_t count) {
  const std::uint64_t s = step == 0 ? 1 : std::min<std::uint16_t>(step, 8);
  std::vector<std::uint16_t> raw;
  raw.reserve(count + std::min<std::size_t>(count, 8));
  // The cast wraps modulo 65536, so 65535 + 1 becomes port 0, which the loop below drops.
  for (std::uint64_t k = 1; k <= count; ++k) raw.push_back(static_cast<std::uint16_t>(base + k * s));
  for (std::uint64_t m = 1; m <= std::min<std::size_t>(count, 8); ++m) {
    raw.push_back(static_cast<std::uint16_t>(base + m * s - 1));
  }
  std::vector<std::uint16_t> out;
  std::vector<bool> seen(65536, false);
  // Keeps the first occurrence, so the ports ahead of the base stay in front of the ones just
  // below them.
  for (std::uint16_t p : raw) {
    if (p == 0 || seen[p]) continue;
    seen[p] = true;
    out.push_back(p);
  }
  return out;
}

std::string socket_addr_text(const SocketAddr& addr) {
  const auto ip = addr.address();
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(addr.port());
  return "[" + ip.to_string() + "]:" + std::to_string(addr.port());
}

}  // namespace linkrill::stun
