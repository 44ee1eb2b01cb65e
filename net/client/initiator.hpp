// The manager's half of a punched connection: one round of the initiator
// through a signalling link. It settles whether the server is spoken to with
// signed controls or the older unsigned way, offers the node's candidates,
// waits for the server's Ready, and then waits for the server to dial in or
// races dials to the server's candidates, nominating the winner when the
// round is signed. Also the steps a round is made of: the carrier send of
// one punch message, reverse dial-in waits and the hold on an incoming route
// after a round.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/sync.hpp"
#include "net/dispatch/dispatch.hpp"
#include "net/node/gather.hpp"
#include "net/node/node.hpp"
#include "net/proto/response.hpp"
#include "net/punch/listen.hpp"
#include "net/punch/race.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::client {

inline constexpr std::string_view kPunchLogTarget = "linkrill::puncher";

inline constexpr std::string_view kTextDowngradeRefused = "已认证V2对端禁止降级到不可靠信令";
inline constexpr std::string_view kTextLegacyDisabled = "未认证V2能力，legacy兼容已禁用";
inline constexpr std::string_view kTextV2NeedsReliable = punch::kTextV2NeedsReliable;
inline constexpr std::string_view kTextHttpsNoLegacy = punch::kTextHttpsNoLegacy;
inline constexpr std::string_view kTextPeerOffline = proto::kTextRecipientOffline;
inline constexpr std::string_view kTextBackpressure = proto::kTextSignalBackpressure;
inline constexpr std::string_view kTextNoFamilyCandidate = "无相反地址族候选";
inline constexpr std::string_view kTextReadyTimeout = "等待Ready超时";
inline constexpr std::string_view kTextRouteClosed = "信令路由已关闭";
inline constexpr std::string_view kTextExpectedReady = "预期Ready";
inline constexpr std::string_view kTextPeerNoCandidates = "对端无可用候选";
inline constexpr std::string_view kTextReverseWaitTaken = "同一对端已有反向拨入等待";
inline constexpr std::string_view kTextDialInTimeout = "等待拨入超时";
inline constexpr std::string_view kTextDialInClosed = "拨入路由关闭";
inline constexpr std::string_view kTextNothingToDial = "无候选拨号";
inline constexpr std::string_view kTextNetworkChanged = "网络已变化";
inline constexpr std::string_view kTextLegacyWarning = "legacy兼容：控制消息没有端到端签名";

inline constexpr std::uint64_t kRoundCloseCode = punch::kPunchCloseCode;
inline constexpr std::string_view kReasonEpochChanged = punch::kNetworkEpochChanged;

// Which address family a round keeps (IPv4-mapped IPv6 counts as IPv4).
enum class FamilyFilter : std::uint8_t { Ipv4 = 0, Ipv6 = 1, Any = 2 };

struct InitiatorTiming {
  // After the capability query, how long and how often the peer's verified
  // answer is looked for.
  std::chrono::nanoseconds capability_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds capability_poll = std::chrono::milliseconds(20);
  // Expiry and time to live of the signed query and of every punch signal.
  std::uint32_t signal_ttl_ms = 30'000;
  std::chrono::nanoseconds ready_wait = std::chrono::seconds(15);
  // The wait for a reverse dial-in.
  std::chrono::nanoseconds connect_step = std::chrono::seconds(12);
  punch::ProbeTiming probe;
  punch::RaceTiming race;
  // The whole nomination of a dialled winner.
  punch::NominationTiming nomination;
  // How long a successful round's incoming route stays registered.
  std::chrono::nanoseconds keep_route = std::chrono::seconds(30);
  rpc::RpcTiming rpc;
  node::GatherOptions gather;
  // The link's dispatcher, when the round starts one.
  dispatch::DispatchTiming dispatch;
};

// The punch state of one round. In legacy mode session id, epoch and round
// stay zero, so the round has no session id.
struct RoundState {
  std::string peer;
  punch_session::SessionId session_id{};
  std::uint64_t network_epoch = 0;
  std::uint32_t round = 0;
  bool signed_round() const { return session_id != punch_session::SessionId{}; }
};

// "<session hex>-<round>-<epoch>-<random hex>"
std::string punch_signal_id(const RoundState& state);

// Sends the offer (with the node's candidates) or Go to the peer. A signed
// round needs a reliable link and goes out as a signed envelope with typed
// candidates; an unsigned one only over a QUIC link, as a plain SignalSend.
Task<Result<void>> send_signal_via_carrier(puncher::PunchMsg message, std::shared_ptr<node::PeerNode> node,
                                           signaling::SignalingLink link, RoundState state, bool link_v2,
                                           InitiatorTiming timing = {});

// The typed candidates of an outgoing envelope, classified against the
// node's interfaces and confirmed mapping as they are now.
std::vector<puncher::TypedCandidate> node_typed_candidates(const node::PeerNode& node,
                                                           const puncher::CandidateInfo& info,
                                                           std::uint64_t network_epoch, std::uint64_t expires_at_ms);

// The receiving end of one reverse dial-in: the node's admission hands the
// connection that arrives under `key` to it. Releasing it removes the key's
// entry (while it is still this wait's) and closes its channel.
class ReverseDialWait {
 public:
  ReverseDialWait(ReverseDialWait&& o) noexcept;
  ReverseDialWait& operator=(ReverseDialWait&& o) noexcept;
  ~ReverseDialWait() { release(); }

  const std::string& key() const { return key_; }
  // The connection, or nullopt once the channel is closed.
  Task<Result<std::optional<node::ConnectionPtr>>> recv() { return queue_.recv(); }
  void release();

 private:
  friend Result<ReverseDialWait> register_reverse_dial_wait(node::PeerNode& node, std::string key);
  ReverseDialWait(std::string key, node::IncomingRoute queue, std::shared_ptr<Locked<node::RouteTable>> routes)
      : key_(std::move(key)), queue_(std::move(queue)), routes_(std::move(routes)) {}
  std::string key_;
  node::IncomingRoute queue_;
  std::shared_ptr<Locked<node::RouteTable>> routes_;
};

// Fails with "同一对端已有反向拨入等待" when the key already has a waiting entry.
Result<ReverseDialWait> register_reverse_dial_wait(node::PeerNode& node, std::string key);

// The dial-in, within `limit`: "等待拨入超时" past it, "拨入路由关闭" when the
// channel closes first.
Task<Result<node::ConnectionPtr>> connect_step_timeout(ReverseDialWait& wait, std::chrono::nanoseconds limit);

// IPv6 and not IPv4-mapped.
bool remote_is_ipv6(const quic::Connection& connection);

// Keeps the registration for `hold`, as a task the node owns; fails when the
// node owns as many tasks as it may.
Result<void> keep_incoming_route(node::PeerNode& node, node::AdmissionWindow registration,
                                 std::chrono::nanoseconds hold);

// The node's candidate lists reduced to one family (no change for Any).
void apply_family_filter(puncher::CandidateInfo& info, FamilyFilter filter);
std::vector<node::SocketAddr> apply_family_filter(std::vector<node::SocketAddr> addrs, FamilyFilter filter);

enum class RoundMode { Signed, Legacy };

// Whether the round is signed: asks an unknown peer over a reliable link for
// its signed capability and waits for the dispatcher to verify the answer.
Task<Result<RoundMode>> settle_round_mode(std::shared_ptr<node::PeerNode> node, signaling::SignalingLink link,
                                          bool link_v2, std::string peer, punch_session::SessionId session_id,
                                          InitiatorTiming timing = {});

// One round after the link has its dispatcher (`link_id`, `link_v2`): the
// mode, the punch session, the offer, Ready, and the connection.
Task<Result<node::ConnectionPtr>> run_initiator_round(std::shared_ptr<node::PeerNode> node,
                                                      signaling::SignalingLink link, std::uint64_t link_id,
                                                      bool link_v2, std::string peer,
                                                      punch_session::SessionId session_id, std::uint32_t round,
                                                      FamilyFilter filter, InitiatorTiming timing = {});

// One round of the initiator: makes sure the link has its dispatcher (the
// server's capability answer is taken strictly: an Error passes its text,
// another reply fails "unsupported capabilities"), then runs the round.
Task<Result<node::ConnectionPtr>> client_signal_session(std::shared_ptr<node::PeerNode> node,
                                                        signaling::SignalingLink link, std::string peer,
                                                        punch_session::SessionId session_id, std::uint32_t round,
                                                        FamilyFilter filter, InitiatorTiming timing = {});

}  // namespace linkrill::client
