/*
 * Asks a router for a UDP port mapping over NAT-PMP or PCP and checks the answer.
 * gateway_transaction builds the request once, sends it for up to the policy's number of attempts,
 * and hands datagrams from the exact gateway endpoint to the parser of the chosen protocol. The
 * builders and parsers work on plain bytes without I/O. check_mapping_policy is a separate step:
 * the transaction takes its limits from the policy as given and does not run that check.
 */
#include "net/port_mapping/gateway.hpp"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/port_mapping/wait.hpp"

namespace linkrill::port_mapping {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened to unsigned 32 bits before the shift, since a first byte of 128 or more
// shifted by 24 would not fit a signed int.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

auto invalid(std::string text) { return fail(ErrorKind::InvalidInput, std::move(text)); }
auto bad_reply(std::string text) { return fail(ErrorKind::InvalidData, std::move(text)); }

// Refuses the unspecified address and multicast, which for IPv4 means a first byte of 224 to 239.
// The PCP parser applies it to the external address as well.
bool unusable_gateway(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return a.to_v4().to_uint() == 0 || (b[0] >= 224 && b[0] <= 239);
  }
  return a.is_unspecified() || a.to_v6().is_multicast();
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// Granted lifetime G against requested R and maximum M.
bool lifetime_consistent(std::uint32_t g, std::uint32_t r, std::uint32_t m) {
  // A request of 0 asks for removal and must be granted 0. Otherwise, with R 3600 and M 7200, a
  // grant of 1800 passes while 0 and 3601 fail.
  if (r == 0) return g == 0;
  return g >= 1 && g <= r && g <= m;
}

}  // namespace

// An IPv4 endpoint and its IPv4-mapped IPv6 form differ here because their protocols do; a caller
// that wants them equal converts them first.
bool same_endpoint_exact(const Endpoint& a, const Endpoint& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address() == b.address();
  // Both endpoints are IPv6 at this point, so the casts fit; the raw structures give access to the
  // flow information too.
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
  return std::memcmp(&sa->sin6_addr, &sb->sin6_addr, 16) == 0 &&
         sa->sin6_flowinfo == sb->sin6_flowinfo && sa->sin6_scope_id == sb->sin6_scope_id;
}

Result<Endpoint> check_mapping_policy(const MappingPolicy& p) {
  if (!p.enabled) return invalid("port mapping disabled");
  if (!p.gateway) return invalid("explicit gateway required");
  const Endpoint& gw = *p.gateway;
  if (gw.port() == 0 || unusable_gateway(gw.address())) return invalid("invalid gateway");
  if (!p.allow_real_gateway && !is_loopback(gw.address()))
    return invalid("only loopback mock gateway permitted");
  if (p.protocol == GatewayProtocol::NatPmp && gw.address().is_v6())
    return invalid("NAT-PMP requires IPv4");
  if (p.lease_seconds == 0 || p.lease_seconds > p.max_lease_seconds || p.max_lease_seconds > 86400)
    return invalid("lease must be bounded to 1..86400 seconds");
  // These limits bound the waiting for replies: 5 attempts of 5 seconds make 25 seconds at most
  // for one transaction.
  if (p.attempts < 1 || p.attempts > 5 || p.timeout <= std::chrono::nanoseconds::zero() ||
      p.timeout > std::chrono::seconds(5) || p.max_renewals > 32)
    return invalid("invalid bounded retry/renewal policy");
  return gw;
}

std::array<std::uint8_t, 12> build_natpmp_request(std::uint16_t internal_port,
                                                  std::uint16_t suggested_external_port,
                                                  std::uint32_t lifetime) {
  std::array<std::uint8_t, 12> m{};
  // The array starts as zeros, which already sets the version and reserved bytes; opcode 1 asks
  // for a UDP mapping.
  m[1] = 1;
  put16(&m[4], internal_port);
  put16(&m[6], suggested_external_port);
  put32(&m[8], lifetime);
  return m;
}

std::array<std::uint8_t, 60> build_pcp_map_request(const asio::ip::address& client,
                                                   const Nonce& nonce,
                                                   std::uint16_t internal_port,
                                                   std::uint16_t suggested_external_port,
                                                   std::uint32_t lifetime) {
  std::array<std::uint8_t, 60> m{};
  m[0] = 2;
  m[1] = 1;
  put32(&m[4], lifetime);
  // The client field is 16 bytes wide, so IPv4 goes in as a mapped address: ten zero bytes, two of
  // 0xff, then the four address bytes from offset 20.
  if (client.is_v4()) {
    m[18] = 0xff;
    m[19] = 0xff;
    auto b = client.to_v4().to_bytes();
    std::memcpy(&m[20], b.data(), 4);
  } else {
    auto b = client.to_v6().to_bytes();
    std::memcpy(&m[8], b.data(), 16);
  }
  std::memcpy(&m[24], nonce.data(), 12);
  m[36] = 17;
  put16(&m[40], internal_port);
  put16(&m[42], suggested_external_port);
  return m;
}

Result<GatewayReply> parse_natpmp_response(std::span<const std::uint8_t> r,
                                           std::uint16_t internal_port,
                                           std::uint32_t requested, std::uint32_t max_lease) {
  // The length is tested first so that the indexes after it are in range. 0x81 is the request's
  // opcode 1 with the reply bit set, and the internal port ties the reply to this mapping.
  if (r.size() != 16 || r[0] != 0 || r[1] != 0x81 || get16(&r[2]) != 0 ||
      get16(&r[8]) != internal_port)
    return bad_reply("invalid NAT-PMP response/result/internal-port");
  GatewayReply out;
  out.epoch = get32(&r[4]);
  out.external_port = get16(&r[10]);
  out.lifetime = get32(&r[12]);
  if (out.external_port == 0 && requested > 0) return bad_reply("NAT-PMP external port is zero");
  if (!lifetime_consistent(out.lifetime, requested, max_lease))
    return bad_reply("unbounded or inconsistent granted lease");
  return out;
}

Result<GatewayReply> parse_pcp_map_response(std::span<const std::uint8_t> r, const Nonce& nonce,
                                            std::uint16_t internal_port,
                                            std::uint32_t requested, std::uint32_t max_lease) {
  if (r.size() != 60 || r[0] != 2 || r[1] != 0x81 || r[2] != 0 || r[3] != 0)
    return bad_reply("invalid PCP MAP response/version/result/length");
  bool reserved_zero = true;
  for (std::size_t i = 12; i < 24; ++i) reserved_zero = reserved_zero && r[i] == 0;
  for (std::size_t i = 37; i < 40; ++i) reserved_zero = reserved_zero && r[i] == 0;
  // The nonce must be the one sent in the request, so a well-formed reply that belongs to another
  // request is refused.
  if (!reserved_zero || std::memcmp(&r[24], nonce.data(), 12) != 0 || r[36] != 17 ||
      get16(&r[40]) != internal_port)
    return bad_reply("PCP nonce/protocol/internal-port mismatch");
  GatewayReply out;
  out.lifetime = get32(&r[4]);
  out.epoch = get32(&r[8]);
  out.external_port = get16(&r[42]);
  if (!lifetime_consistent(out.lifetime, requested, max_lease))
    return bad_reply("unbounded or inconsistent granted lease");
  if (out.external_port == 0) return bad_reply("PCP external port is zero");
  asio::ip::address_v6::bytes_type b6;
  std::memcpy(b6.data(), &r[44], 16);
  asio::ip::address_v6 v6(b6);
  asio::ip::address addr = v6.is_v4_mapped()
                               ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))
                               : asio::ip::address(v6);
  if (requested > 0 && unusable_gateway(addr)) return bad_reply("invalid PCP external address");
  out.external_address = addr;
  return out;
}

// Reads the reply to opcode 0, the public address query, which gateway_transaction does not send.
// A wrong length, header or result code gives no value rather than an error.
std::optional<asio::ip::address_v4> natpmp_public_address_of(std::span<const std::uint8_t> r) {
  if (r.size() != 12 || r[0] != 0 || r[1] != 0x80 || get16(&r[2]) != 0) return std::nullopt;
  return asio::ip::address_v4(get32(&r[8]));
}

asio::awaitable<Result<GatewayReply>> gateway_transaction(
    asio::ip::udp::socket& socket, const MappingPolicy& policy, std::uint16_t internal_port,
    std::uint16_t suggested_external_port, std::uint32_t requested_lifetime,
    std::optional<PcpRequestFields> pcp) {
  const Endpoint gateway = policy.gateway.value_or(Endpoint{});
  std::vector<std::uint8_t> request;
  if (policy.protocol == GatewayProtocol::Pcp) {
    PcpRequestFields f = pcp.value_or(PcpRequestFields{});
    auto m = build_pcp_map_request(f.client, f.nonce, internal_port, suggested_external_port,
                                   requested_lifetime);
    request.assign(m.begin(), m.end());
  } else {
    auto m = build_natpmp_request(internal_port, suggested_external_port, requested_lifetime);
    request.assign(m.begin(), m.end());
  }
  std::optional<Error> last;
  std::vector<std::uint8_t> buffer(kGatewayReplyBuffer);
  // Each attempt sends the same bytes, so a late reply to an earlier attempt still matches and is
  // accepted.
  for (unsigned attempt = 0; attempt < policy.attempts; ++attempt) {
    auto [send_ec, sent] = co_await socket.async_send_to(
        asio::buffer(request), gateway, use_tuple);
    (void)sent;
    if (send_ec) co_return fail(Error::from_error_code(send_ec, "gateway send failed"));
    const auto deadline = std::chrono::steady_clock::now() + policy.timeout;
    for (;;) {
      std::fill(buffer.begin(), buffer.end(), 0);
      auto got = co_await receive_until(socket, buffer, deadline);
      if (!got) co_return fail(std::move(got).error());
      if (!*got) {
        last = Error(ErrorKind::TimedOut, "gateway timeout");
        break;
      }
      auto [size, from] = **got;
      if (!same_endpoint_exact(from, gateway)) {
        last = Error(ErrorKind::InvalidData, "unexpected response source");
        // A stray datagram costs no attempt: listening goes on under the same deadline.
        continue;
      }
      std::span<const std::uint8_t> reply(buffer.data(), size);
      auto parsed = policy.protocol == GatewayProtocol::Pcp
                        ? parse_pcp_map_response(reply, pcp ? pcp->nonce : Nonce{},
                                                 internal_port, requested_lifetime,
                                                 policy.max_lease_seconds)
                        : parse_natpmp_response(reply, internal_port, requested_lifetime,
                                                policy.max_lease_seconds);
      // A rejected reply does not cause a resend while time is left, because a good one may still
      // arrive before the deadline.
      if (parsed) co_return *parsed;
      last = std::move(parsed).error();
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  // This is reached with no error recorded only when attempts is 0, as both breaks out of the
  // inner loop come after one is set.
  if (!last) co_return fail(ErrorKind::TimedOut, "no gateway response");
  // The kind is that of the latest failure, which may have replaced an earlier one.
  co_return fail(Error(last->kind(), "mapping transaction failed", std::move(*last)));
}

}  // namespace linkrill::port_mapping
