#include "net/punch/race.hpp"

#include <algorithm>
#include <random>

#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/punch/punch_log.hpp"
#include "net/demux/demux.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/peer_dial.hpp"

namespace linkrill::punch {

namespace {

std::array<std::uint8_t, kProbeBytes> probe_payload() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<std::uint8_t, kProbeBytes> out{};
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void close_loser(const ConnectionPtr& conn) { conn->close(kPunchCloseCode, kRaceLoser); }

}  // namespace

Task<void> probe_window(std::vector<SocketAddr> targets, std::shared_ptr<demux::DemuxSocket> socket,
                        ProbeTiming timing) {
  const auto payload = probe_payload();
  const auto deadline = std::chrono::steady_clock::now() + timing.window;
  std::weak_ptr<demux::DemuxSocket> weak = socket;
  socket.reset();
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logger()->debug("探测窗口结束（{} 个目标）", targets.size());
      co_return;
    }
    for (const auto& target : targets) {
      auto s = weak.lock();
      if (!s) continue;
      s->add_destination(target);
      auto sent = co_await s->send_to(std::vector<std::uint8_t>(payload.begin(), payload.end()), target);
      if (!sent && sent.error().is(ErrorKind::Cancelled)) co_return;
    }
    if (!co_await sleep_for(timing.interval)) co_return;
  }
}

Task<void> race_candidate(std::size_t index, SocketAddr target, std::string expected_fingerprint,
                          std::shared_ptr<quic::Endpoint> endpoint, RaceChannel channel, RaceTiming timing,
                          std::shared_ptr<const demux::ProbeWatch> heard) {
  const auto turn = timing.stagger * static_cast<std::int64_t>(index);
  if (index > 0) {
    if (heard) {
      if (!co_await heard->heard_within(target, turn)) co_return;
    } else if (!co_await sleep_for(turn)) {
      co_return;
    }
  }
  logger()->debug("竞速拨号 #{} → {}", index, stun::socket_addr_text(target));
  auto dial = transport::dial_peer(
      std::move(endpoint), target, std::move(expected_fingerprint),
      {.handshake_limit = timing.handshake, .refusal_code = kPunchCloseCode, .refusal_reason = kRaceLoser});
  auto dialled = co_await std::move(dial);
  if (dialled.outcome == transport::PeerDial::Outcome::Failed) co_return;
  if (dialled.outcome != transport::PeerDial::Outcome::Proven) {
    logger()->debug("候选 {} 指纹不匹配，丢弃", stun::socket_addr_text(target));
    co_return;
  }
  ConnectionPtr conn = std::move(dialled.connection);
  if (channel.try_send(std::move(conn)) != Offer::Ok) close_loser(conn);
}

Task<Result<ConnectionPtr>> race_connections(std::vector<SocketAddr> targets, std::string expected_fingerprint,
                                             std::shared_ptr<quic::Endpoint> endpoint, TaskSet<void>& attempts,
                                             RaceTiming timing, std::shared_ptr<const demux::ProbeWatch> heard) {
  const std::size_t racers = targets.size();
  RaceChannel channel(std::max<std::size_t>(racers, 1));
  for (std::size_t i = 0; i < racers; ++i)
    attempts.spawn(
        detail::as_result(race_candidate(i, targets[i], expected_fingerprint, endpoint, channel, timing, heard)));

  ConnectionPtr winner;
  auto take = [&] {
    while (auto conn = channel.try_recv()) {
      if (!winner) {
        winner = std::move(*conn);
        // Later racers find the race over and close their own connections.
        channel.close();
      } else {
        close_loser(*conn);
      }
    }
  };
  // A winning racer ends right after handing over its connection, so each
  // end of a racer is the moment to look for a winner.
  for (;;) {
    take();
    if (winner) break;
    auto next = co_await attempts.join_next();
    if (!next) {
      co_await attempts.shutdown();
      take();
      if (winner) close_loser(winner);
      co_return std::unexpected(next.error());
    }
    if (!*next) break;
  }
  channel.close();
  take();
  if (!winner) co_return fail(ErrorKind::NotFound, "全部 " + std::to_string(racers) + " 个候选拨号失败");
  // The winner goes to its nomination at once: the peer admits a dialled
  // connection only for a short while after its handshake, and waiting for
  // the slowest attempt (up to its whole handshake limit) outlasted that
  // whenever a dead candidate was dialled last. The attempts still running
  // end on their own within their handshake limit, closing what they get as
  // losers, or with the caller's set.
  co_return winner;
}

Task<Result<void>> nominate_winner(ConnectionPtr conn, const transport::NodeIdentity& identity,
                                   NominationTarget target, NominationTiming timing) {
  auto nominated = co_await with_timeout(
      timing.limit,
      puncher::nominate_connection(*conn, identity, target.peer, target.session_id, target.network_epoch,
                                   target.round, target.direction, timing.frames),
      Error(ErrorKind::TimedOut, std::string(kTextNominationTimedOut)));
  if (!nominated) {
    conn->close(kPunchCloseCode, kNominationFailed);
    co_return std::unexpected(std::move(nominated).error());
  }
  co_return Result<void>{};
}

}  // namespace linkrill::punch
