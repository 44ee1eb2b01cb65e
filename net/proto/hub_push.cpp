#include "net/proto/hub_push.hpp"

#include <algorithm>

#include "net/proto/request.hpp"
#include "net/proto/signed_control.hpp"

namespace linkrill::proto {

Task<Result<bool>> serve_reliable_signal(Connection& conn, const ReliableSignal& signal, FrameDeadlines deadlines) {
  LR_CO_TRY_ASSIGN(BiStream stream, co_await conn.open_bi());
  SignalPushV2 push{kSignalPushMagic, signal};
  LR_CO_TRY(co_await send_frame_timed(*stream.send, push, deadlines.write));
  // A subscriber that has read the whole frame may answer and stop reading
  // before our finish goes out, which fails the finish; its answer is still
  // on the stream, and the answer is what counts.
  (void)co_await stream.send->finish();
  LR_CO_TRY_ASSIGN(SignalAck ack, co_await read_frame_timed<SignalAck>(*stream.recv, deadlines.read));
  co_return ack.accepted && ack.id == signal.id;
}

Task<Result<void>> send_signal_ack_timed(SendStream& send, const SignalAck& ack, std::chrono::nanoseconds deadline) {
  return send_frame_timed(send, ack, deadline);
}

Result<PushFrame> classify_push_frame(std::span<const std::uint8_t> payload) {
  PushFrame out;
  if (payload.size() >= kSignalPushMagic.size() &&
      std::equal(kSignalPushMagic.begin(), kSignalPushMagic.end(), payload.begin())) {
    LR_TRY_ASSIGN(out.acked, decode_record<SignalPushV2>(payload));
  } else {
    LR_TRY_ASSIGN(out.legacy, decode_record<SignalMsg>(payload));
  }
  return out;
}

bool reliable_signal_shape_ok(const ReliableSignal& signal) {
  return !signal.id.empty() && signal.id.size() <= kMaxSignalIdLen && is_canonical_node_text(signal.from) &&
         signal.payload.size() <= kMaxPushPayload;
}

bool legacy_signal_shape_ok(const SignalMsg& signal) {
  return is_canonical_node_text(signal.from) && signal.payload.size() <= kMaxSignalPayload;
}

bool push_acceptable(const ReliableSignal& signal, std::uint64_t now_secs) {
  return reliable_signal_shape_ok(signal) && signal.expires_at > now_secs &&
         signal.expires_at <= now_secs + kMaxPushLifetimeSecs;
}

}  // namespace linkrill::proto
