// The push receiver of a QUIC signalling link: the server opens one stream
// per pushed signal; reliable ones are checked, de-duplicated, queued and
// acknowledged, legacy ones queued without an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/common/clock.hpp"
#include "net/common/task.hpp"
#include "net/signaling/quic_link.hpp"
#include "net/transport/fingerprint.hpp"

namespace linkrill::signaling {

// Reset codes on the sending half of a push stream.
// 1: the frame did not arrive in time, was unreadable, or is a legacy push
// the node does not take (a `from` that is no NodeID, a payload above the
// hub's signal limit).
inline constexpr std::uint64_t kResetFrameUnreadable = 1;
inline constexpr std::uint64_t kResetLegacyQueueFull = 4;
inline constexpr std::string_view kTextLegacyQueueFull =
    "legacy signal queue full: backpressure, delivery not acknowledged";
inline constexpr std::size_t kMaxReceiveDedupe = 4'096;

struct PushReceiverOptions {
  std::chrono::nanoseconds frame_read = std::chrono::seconds(5);
  std::chrono::nanoseconds ack_send = std::chrono::seconds(5);
  std::shared_ptr<const Clock> clock = real_clock();
};

// (sender, id) -> expires_at of every reliable push that was queued, so a
// repeated push is acknowledged again without being queued twice.
class SignalDedupe {
 public:
  // Forgets the entries that expire at or before `now_s`.
  void prune(std::uint64_t now_s);
  bool contains(const std::string& from, const std::string& id) const;
  // False when the map is full.
  bool has_room() const { return seen_.size() < kMaxReceiveDedupe; }
  void insert(const std::string& from, const std::string& id, std::uint64_t expires_at);
  std::size_t size() const { return seen_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, std::uint64_t> seen_;
};

using transport::peer_fingerprint;

// Creates the link's queues and starts its receiver on `executor`.
QuicLink start_push_receiver(Executor executor, std::shared_ptr<quic::Connection> connection,
                             std::string server_node_id, quic::SocketAddr server_addr,
                             PushReceiverOptions options = {});

// Serves pushed streams, one at a time, until accepting a stream fails.
Task<void> receive_signal_pushes(std::shared_ptr<quic::Connection> connection,
                                 std::shared_ptr<ReliablePushQueue> reliable,
                                 std::shared_ptr<LegacyPushQueue> legacy, PushReceiverOptions options = {});

// The oldest queued legacy signal of the link, or none.
std::optional<proto::SignalMsg> pop_legacy_signal(const QuicLink& link);

}  // namespace linkrill::signaling
