/*
 * Builds one list of addresses step by step: interface and loopback addresses with the socket's
 * port, then what the STUN probes saw, then the confirmed mapping, a reordering that puts IPv6
 * first, and last the signalling server's view. The network epoch is read before the first step
 * and compared after the STUN work, so a list that mixes two network states becomes an error.
 * Failed probes only shorten the list; a missing local port or a failed signalling lookup ends the
 * gathering. The list helpers work on plain vectors and need no node.
 */
#include "net/node/gather.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "net/common/log.hpp"
#include "net/node/node_log.hpp"
#include "net/demux/demux.hpp"
#include "net/port_mapping/gateway.hpp"
#include "net/signaling/carrier.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/rpc/rpc.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::node {

namespace {

using port_mapping::same_endpoint_exact;

bool contains_exact(const std::vector<SocketAddr>& list, const SocketAddr& addr) {
  return std::any_of(list.begin(), list.end(), [&](const SocketAddr& x) { return same_endpoint_exact(x, addr); });
}

}  // namespace

std::vector<asio::ip::address> local_interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists interfaces that have no address; for those the pointer is null.
    if (it->ifa_addr == nullptr) continue;
    asio::ip::address addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // The bytes stay in network order, which is what `bytes_type` holds, so no swap is needed.
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      addr = asio::ip::address_v4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // The scope stays part of the address, so the same fe80:: address on two interfaces counts
      // as two in the search below.
      addr = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<SocketAddr> filter_candidate_addr(const std::vector<SocketAddr>& addrs) {
  std::vector<SocketAddr> v6, v4, kept;
  for (const auto& raw : addrs) {
    auto usable = punch_session::usable_candidate_addr(raw);
    if (!usable || contains_exact(kept, *usable)) continue;
    const SocketAddr a = *usable;
    kept.push_back(a);
    (a.address().is_v6() ? v6 : v4).push_back(a);
  }
  std::vector<SocketAddr> out;
  // With one IPv6 and 25 IPv4 addresses, round 0 adds two and rounds 1 to 18 add one IPv4 each,
  // which makes 20. The second size check matters for an odd limit, which a full round would
  // overshoot by one.
  for (std::size_t i = 0; out.size() < kMaxFilteredCandidates && (i < v6.size() || i < v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size() && out.size() < kMaxFilteredCandidates) out.push_back(v4[i]);
  }
  return out;
}

void push_unique_candidate(std::vector<SocketAddr>& list, const std::optional<SocketAddr>& addr) {
  if (addr && !contains_exact(list, *addr)) list.push_back(*addr);
}

// A repeat keeps its earliest place: {A, B, C} with {B, D} gives A, B in round 0, only D in round
// 1 and C in round 2. There is no limit on the length and no folding of mapped addresses.
std::vector<SocketAddr> interleave_candidates(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b,
                                              const std::optional<SocketAddr>& extra) {
  std::vector<SocketAddr> out;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) push_unique_candidate(out, a[i]);
    if (i < b.size()) push_unique_candidate(out, b[i]);
  }
  push_unique_candidate(out, extra);
  return out;
}

namespace {

// What the signalling server saw of our socket, when the link runs over it.
Task<Result<std::optional<SocketAddr>>> observed_address(const PeerNode& node, const signaling::SignalingLink& link,
                                                         std::chrono::nanoseconds deadline) {
  // The node's own port goes along because an address seen on a link over another socket says
  // nothing about this one. `node` and `link` are held by reference, so the caller must keep both
  // alive until the task ends.
  auto asked = signaling::observed_address(link, node.identity().fingerprint, node.demux_local_port(), deadline);
  co_return co_await std::move(asked);
}

std::vector<puncher::WireSocketAddr> to_wire(const std::vector<SocketAddr>& addrs) {
  std::vector<puncher::WireSocketAddr> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(puncher::to_wire_addr(a));
  return out;
}

}  // namespace

Task<Result<puncher::CandidateInfo>> gather_candidates(std::shared_ptr<PeerNode> node, signaling::SignalingLink link,
                                                     GatherOptions options) {
  // Must be read before the server list and the addresses, or a change between them would go
  // unnoticed.
  const std::uint64_t epoch = node->current_network_epoch();
  // A list that is present but empty counts as chosen: it turns STUN off instead of falling back
  // to the defaults.
  auto chosen = node->chosen_stun_servers();
  std::vector<SocketAddr> servers;
  if (chosen)
    servers = std::move(*chosen);
  else
    servers = options.default_servers ? options.default_servers() : stun::default_stun_servers();
  LR_CO_TRY_ASSIGN(std::uint16_t port, node->demux_local_port());

  std::vector<SocketAddr> candidates;
  for (const auto& ip : local_interface_addresses()) {
    asio::ip::address a = ip;
    // A scope number means something only on this host, so it is cleared before the address goes
    // to a peer.
    if (a.is_v6()) {
      auto v6 = a.to_v6();
      v6.scope_id(0);
      a = v6;
    }
    candidates.emplace_back(a, port);
  }
  candidates.emplace_back(asio::ip::address_v6::loopback(), port);
  candidates.emplace_back(asio::ip::address_v4::loopback(), port);

  puncher::NatKind nat = puncher::NatKind::Unknown;
  stun::PortAllocation port_alloc = stun::PortAllocation::Unknown;
  std::vector<SocketAddr> predicted;
  if (!servers.empty()) {
    // Probes from the node's own socket, because a router's mapping belongs to the socket that
    // sent the packet.
    auto results = co_await stun::stun_probe_servers(node->demux(), servers, options.stun_budget);
    if (results.empty()) {
      logger()->warn("所有 STUN 服务器探测失败（继续仅用本地候选）");
    } else {
      const auto& fastest = results.front();
      logger()->info("STUN 最快 {} (RTT {}ms, 反射 {})", stun::socket_addr_text(fastest.server),
                     std::chrono::duration_cast<std::chrono::milliseconds>(fastest.rtt).count(),
                     stun::socket_addr_text(fastest.mapped));
      // Each distinct mapping is kept, not just the fastest server's, since a router may map the
      // socket differently per destination.
      for (const auto& r : results) push_unique_candidate(candidates, r.mapped);
      nat = analyse_nat_prediction(results);
      // Only this class needs a forecast: otherwise a peer can use the mapping already seen.
      if (nat == puncher::NatKind::EndpointDependent) {
        auto prediction = co_await run_port_prediction(node, options.prediction);
        port_alloc = prediction.port_alloc;
        predicted = std::move(prediction.predicted);
      }
    }
  }
  push_unique_candidate(candidates, node->confirmed_mapping());
  // Stable, so within each of the two groups the addresses stay in the order they were added.
  std::stable_partition(candidates.begin(), candidates.end(), [](const SocketAddr& a) { return stun::is_native_ipv6(a); });

  // The awaits above let other work run, such as a reset of the network caches. Checking here also
  // saves a stale gathering the signalling lookup.
  if (node->current_network_epoch() != epoch)
    co_return fail(ErrorKind::Other, std::string(kTextGatherEpochChanged));

  LR_CO_TRY_ASSIGN(auto observed, co_await observed_address(*node, link, options.lookup_deadline));
  // Comes after the partition, so this address stays last even when it is IPv6.
  push_unique_candidate(candidates, observed);

  puncher::CandidateInfo info;
  info.candidates = to_wire(candidates);
  info.nat = nat;
  // Relies on both enums giving the same number to the same meaning; renumbering one of them would
  // change the result silently.
  info.port_alloc = static_cast<puncher::PortAllocation>(static_cast<std::uint32_t>(port_alloc));
  info.predicted = to_wire(predicted);
  co_return info;
}

namespace {
bool loopback_wire_addr(const puncher::WireSocketAddr& a) {
  const asio::ip::address ip = puncher::from_wire_addr(a).address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  return ip.is_loopback();
}
}  // namespace

void restrict_to_loopback(const PeerNode& node, puncher::CandidateInfo& info) {
  if (!node.loopback_only()) return;
  std::erase_if(info.candidates, [](const auto& a) { return !loopback_wire_addr(a); });
  std::erase_if(info.predicted, [](const auto& a) { return !loopback_wire_addr(a); });
}

}  // namespace linkrill::node
