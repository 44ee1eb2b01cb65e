// The hub's acknowledged push: the serving node pushes one reliable signal on
// a stream of its own and the subscriber answers whether it took it. Only an
// acknowledged signal counts as delivered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "net/proto/frame.hpp"
#include "net/proto/records.hpp"

namespace linkrill::proto {

inline constexpr std::array<std::uint8_t, 8> kSignalPushMagic = {'S', 'I', 'G', 'V', '2', 'A', 'C', 'K'};

struct SignalPushV2 {
  std::array<std::uint8_t, 8> magic = kSignalPushMagic;
  ReliableSignal message;
  LR_WIRE_FIELDS(SignalPushV2, magic, message)
};

struct SignalAck {
  std::string id;
  bool accepted = false;
  LR_WIRE_FIELDS(SignalAck, id, accepted)
};

// Pushes `signal` and reads the answer: true exactly when the subscriber
// accepted this very id.
Task<Result<bool>> serve_reliable_signal(Connection& conn, const ReliableSignal& signal,
                                         FrameDeadlines deadlines = {});

Task<Result<void>> send_signal_ack_timed(SendStream& send, const SignalAck& ack,
                                         std::chrono::nanoseconds deadline = kFrameDeadline);

// A pushed frame as the subscriber sees it: an acknowledged push (the magic
// comes first) or the older bare SignalMsg, which gets no answer.
struct PushFrame {
  std::optional<SignalPushV2> acked;
  std::optional<SignalMsg> legacy;
};
Result<PushFrame> classify_push_frame(std::span<const std::uint8_t> payload);

// Limits of the subscriber's acceptance rule.
inline constexpr std::size_t kMaxSignalIdLen = 128;
inline constexpr std::size_t kMaxPushPayload = 65'536;
inline constexpr std::uint64_t kMaxPushLifetimeSecs = 121;

// The shape a subscriber takes a reliable signal in, however it came: id of
// 1 to 128 bytes, `from` a canonical NodeID (64 lower-case hex digits) and a
// payload of at most 64 KiB. Anything else is never queued or remembered.
bool reliable_signal_shape_ok(const ReliableSignal& signal);
// The same for a legacy signal: `from` a canonical NodeID and a payload
// within the hub's own signal limit.
bool legacy_signal_shape_ok(const SignalMsg& signal);

// Whether a subscriber may take a pushed signal (before its own queue
// limits): the shape above, and expires_at in (now, now + 121] seconds.
bool push_acceptable(const ReliableSignal& signal, std::uint64_t now_secs);

}  // namespace linkrill::proto
