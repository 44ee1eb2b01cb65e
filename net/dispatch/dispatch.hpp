// The dispatcher of one signalling link: the task that receives everything a
// hub holds for the node (reliable signals and legacy signals, pushed or
// polled), answers signed capability queries, routes punch messages to the
// node's punch sessions and acknowledges reliable signals. Also the one step
// that makes sure a link has a dispatcher and an entry in the node's link
// table, settling on the way whether the link speaks reliable signalling.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/node/node.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/carrier.hpp"
#include "net/signaling/quic_link.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::dispatch {

inline constexpr std::string_view kTextLinkLimit = "信令连接dispatcher超限";
inline constexpr std::string_view kTextUnsupportedCapabilities = signaling::kTextUnsupportedCapabilities;
inline constexpr std::string_view kTextUnsupportedSubscribe = signaling::kTextUnsupportedSubscribe;
inline constexpr std::string_view kTextUnexpectedHttpsPoll = signaling::kTextUnexpectedHttpsPoll;
inline constexpr std::string_view kTextOpenStreamTimeout = signaling::kTextOpenStreamTimeout;
inline constexpr std::string_view kTextSessionMismatch = "签名与会话关联不一致";
inline constexpr std::string_view kTextPendingRouteFull = "认证待路由缓存超限";
inline constexpr std::string_view kCapabilityQuery = "P2PCAP2?";
inline constexpr std::string_view kCapabilityAnswer = "P2PCAP2!";

// Links with a dispatcher that one node keeps at once.
inline constexpr std::size_t kMaxLinks = 16;

// The receiving side's timing (signaling::ReceiveTiming: the round wait, the
// HTTPS poll's clamp, margin and cap, the legacy waits, the control stream and
// the QUIC control calls, which answers and acknowledgements use too) and
// what answering adds.
struct DispatchTiming : signaling::ReceiveTiming {
  // Expiry (from now) and time to live of a signed capability answer.
  std::uint32_t capability_answer_ttl_ms = 30'000;
};

// What one dispatcher owns; handed over when it starts.
struct SessionInputs {
  signaling::SignalingLink link;
  // Signs capability answers; its fingerprint is the recipient every signed
  // message must name.
  transport::NodeIdentity identity;
  std::shared_ptr<punch_session::PunchSessionTable> sessions;
  std::shared_ptr<node::NominatingPeers> nominating_peers;
  // The sending side of the listener's request queue; closed when the task ends.
  punch_session::PunchRequestQueue requests;
  std::shared_ptr<std::atomic<bool>> legacy_enabled;
  std::uint64_t link_id = 0;
  // Dropped when the task ends: the link's punch sessions and entry go.
  node::LinkRegistration registration;
  bool v2_enabled = false;
  std::function<std::uint64_t()> unix_clock = node::unix_now_ms;
  DispatchTiming timing;
};

// Runs until a receive fails (logged as a warning) or the task is aborted.
Task<void> signaling_session(SessionInputs inputs);

// A signed capability message ("P2PCAP2?" or "P2PCAP2!") for `peer`, encoded,
// and its delivery id: "cap-" and 32 lower-case hex digits of fresh randomness.
struct CapabilityMessage {
  std::string id;
  std::vector<std::uint8_t> bytes;
};
Result<CapabilityMessage> seal_capability(const transport::NodeIdentity& identity, std::string_view peer,
                                          const std::array<std::uint8_t, 16>& session_id, std::uint64_t epoch,
                                          std::string_view payload, std::uint64_t expiry_ms);

// The inputs of a dispatcher of `node`'s link `link_id`, its registration
// made against the node's link table.
SessionInputs node_session_inputs(const node::PeerNode& node, signaling::SignalingLink link, std::uint64_t link_id,
                                  punch_session::PunchRequestQueue requests, bool v2_enabled, DispatchTiming timing);

// How the link's capability answer is judged. Lenient (the listener): any
// failure means the link has no reliable signalling. Strict (the manager's
// initiator): an Error reply fails with the server's text, another reply with
// "unsupported capabilities", a failed call or an unregistered HTTPS client
// with its error.
enum class CapabilityRule { Lenient, Strict };

struct LinkPolicy {
  CapabilityRule capabilities = CapabilityRule::Lenient;
  // GetCapabilities and Subscribe on a QUIC link.
  rpc::RpcTiming rpc;
  DispatchTiming dispatch;
};

struct LinkDispatch {
  std::uint64_t link_id = 0;
  bool v2_enabled = false;
};

// Makes sure `link` has a running dispatcher and an entry in the node's link
// table. Entries whose dispatcher has finished are removed first; an entry
// for the link is used as it is. Otherwise, with 16 live entries, fails with
// "信令连接dispatcher超限" before anything is sent; else asks the link's
// capabilities, subscribes a reliable link to pushes (QUIC Subscribe, or the
// HTTPS registration; a failure is returned), and inserts the entry with its
// request queue and a started dispatcher, unless another caller inserted one
// for the link meanwhile (then that entry's flag is used).
Task<Result<LinkDispatch>> ensure_link_dispatcher(std::shared_ptr<node::PeerNode> node,
                                                  signaling::SignalingLink link, LinkPolicy policy = {});

}  // namespace linkrill::dispatch
