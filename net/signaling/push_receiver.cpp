/*
 * Runs the receiving side of a QUIC link: one task accepts the streams the server opens, reads one
 * frame from each and sorts it into the reliable or the legacy queue, which the link shares.
 * Streams are handled strictly one after another, so the de-duplication record belongs to that
 * task alone and needs no lock. A bad push costs only its own stream; the task ends when accepting
 * fails or it is cancelled.
 */
#include "net/signaling/push_receiver.hpp"

#include "net/common/log.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/hub_push.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::signaling {

namespace {

std::shared_ptr<spdlog::logger> signaling_log() { return log::get("linkrill::signaling"); }

// Checks, de-duplicates and queues one reliable push, and answers it.
Task<void> handle_reliable(proto::BiStream& stream, proto::ReliableSignal m, SignalDedupe& dedupe,
                           ReliablePushQueue& reliable, LegacyPushQueue& legacy, const PushReceiverOptions& options) {
  const std::uint64_t now = options.clock->unix_seconds();
  // Pruning comes first so that expired entries free their places before `has_room` is asked.
  dedupe.prune(now);
  bool accepted = false;
  if (proto::push_acceptable(m, now)) {
    // A repeat is answered as accepted but not queued again: the sender may have missed the first
    // answer, and a refusal would misreport a signal already taken.
    if (dedupe.contains(m.from, m.id)) {
      accepted = true;
    } else if (dedupe.has_room() && reliable.push(m)) {
      // Recorded only once queued. A push refused for lack of room leaves no trace, so a later
      // resend can still be accepted.
      dedupe.insert(m.from, m.id, m.expires_at);
      accepted = true;
    }
  }
  proto::SignalAck ack{m.id, accepted};
  (void)co_await proto::send_signal_ack_timed(*stream.send, ack, options.ack_send);
  (void)co_await stream.send->finish();
  // Reliable pushes also signal the legacy queue's wake-up, so a receiver waiting there notices
  // either kind.
  if (accepted) legacy.wake_up().notify_all();
}

Task<void> handle_legacy(proto::BiStream& stream, proto::SignalMsg s, LegacyPushQueue& legacy) {
  // A legacy push has no answer frame: one the node will not take fails the
  // stream, as an unreadable push does.
  if (!proto::legacy_signal_shape_ok(s)) {
    stream.send->reset(kResetFrameUnreadable);
    co_return;
  }
  if (!legacy.push(std::move(s))) {
    stream.send->reset(kResetLegacyQueueFull);
    signaling_log()->warn("{}", kTextLegacyQueueFull);
    co_return;
  }
  (void)co_await stream.send->finish();
  legacy.wake_up().notify_all();
}

}  // namespace

void SignalDedupe::prune(std::uint64_t now_s) {
  // An entry goes at its expiry second: one expiring at 100 stays while the time is 99 and is
  // dropped at 100.
  std::erase_if(seen_, [now_s](const auto& e) { return e.second <= now_s; });
}

bool SignalDedupe::contains(const std::string& from, const std::string& id) const {
  return seen_.contains(std::pair{from, id});
}

void SignalDedupe::insert(const std::string& from, const std::string& id, std::uint64_t expires_at) {
  seen_[std::pair{from, id}] = expires_at;
}

Task<void> receive_signal_pushes(std::shared_ptr<quic::Connection> connection,
                                 std::shared_ptr<ReliablePushQueue> reliable,
                                 std::shared_ptr<LegacyPushQueue> legacy, PushReceiverOptions options) {
  SignalDedupe dedupe;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    auto frame = co_await proto::read_frame_within(*stream->recv, options.frame_read);
    // The time limit keeps a stalled stream from blocking the ones behind it for longer than
    // `frame_read`.
    if (!frame) {
      if (frame.error().is(ErrorKind::Cancelled)) co_return;
      stream->send->reset(kResetFrameUnreadable);
      continue;
    }
    auto push = proto::classify_push_frame(*frame);
    if (!push) continue;  // neither kind of push: released without an answer
    if (push->acked) {
      co_await handle_reliable(*stream, std::move(push->acked->message), dedupe, *reliable, *legacy, options);
    } else {
      co_await handle_legacy(*stream, std::move(*push->legacy), *legacy);
    }
  }
}

QuicLink start_push_receiver(Executor executor, std::shared_ptr<quic::Connection> connection,
                             std::string server_node_id, quic::SocketAddr server_addr, PushReceiverOptions options) {
  QuicLink link;
  link.server_node_id = std::move(server_node_id);
  link.server_addr = server_addr;
  // Copied rather than moved, because the receiver task below takes the parameter itself.
  link.connection = connection;
  link.legacy = std::make_shared<LegacyPushQueue>();
  link.reliable = std::make_shared<ReliablePushQueue>();
  // Copies of the link share this one task, and the queues must exist before it starts because it
  // is handed both.
  link.receiver = std::make_shared<ScopedTask<void>>(
      spawn(std::move(executor), receive_signal_pushes(std::move(connection), link.reliable, link.legacy,
                                                       std::move(options))));
  return link;
}

std::optional<proto::SignalMsg> pop_legacy_signal(const QuicLink& link) { return link.legacy->pop(); }

}  // namespace linkrill::signaling
