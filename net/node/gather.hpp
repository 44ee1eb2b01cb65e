// Candidate gathering: every address at which a peer may reach the node's
// one UDP socket (interfaces and loopback with its port, what STUN servers
// saw, the confirmed router mapping, what the signalling server observed),
// the router's mapping class and the predicted ports, and the helpers that
// filter, de-duplicate and interleave candidate lists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/node/node.hpp"
#include "net/node/prediction.hpp"
#include "net/puncher/punch_records.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::node {

inline constexpr std::string_view kTextGatherEpochChanged = "候选采集期间STUN配置/网络变化";
inline constexpr std::size_t kMaxFilteredCandidates = 20;

struct GatherOptions {
  std::chrono::nanoseconds stun_budget = std::chrono::milliseconds(800);
  std::chrono::nanoseconds lookup_deadline = std::chrono::seconds(10);
  PredictionTiming prediction;
  // The list used when the node has none of its own: stun-servers.json
  // beside the program.
  std::function<std::vector<SocketAddr>()> default_servers;
};

// Every address the system lists for its interfaces, each once, in order of
// first appearance; empty when the query fails.
std::vector<asio::ip::address> local_interface_addresses();

// IPv4-mapped addresses as IPv4; unusable ones (port 0, unspecified,
// multicast, link-local IPv6 without a scope) and repeats dropped; then IPv6
// and IPv4 alternately, IPv6 first, at most 20.
std::vector<SocketAddr> filter_candidate_addr(const std::vector<SocketAddr>& addrs);

// Appends `addr` unless absent or already held (exact socket-address equality).
void push_unique_candidate(std::vector<SocketAddr>& list, const std::optional<SocketAddr>& addr);

// a[0], b[0], a[1], b[1], ... then `extra`, each only once.
std::vector<SocketAddr> interleave_candidates(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b,
                                              const std::optional<SocketAddr>& extra);

// In the node's loopback-only mode only loopback addresses (127.x.x.x, ::1,
// and 127.x.x.x mapped into IPv6) stay in both lists; otherwise nothing
// changes.
void restrict_to_loopback(const PeerNode& node, puncher::CandidateInfo& info);

// The node's candidates for one punch request over `link`.
Task<Result<puncher::CandidateInfo>> gather_candidates(std::shared_ptr<PeerNode> node, signaling::SignalingLink link,
                                                     GatherOptions options = {});

}  // namespace linkrill::node
