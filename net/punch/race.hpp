// Punching with the node's one socket: the probe window that keeps the
// router's mappings towards a peer open, and the connection race that dials
// every candidate of the peer and keeps the first connection that proves to
// be the peer. Both sides of a punch use them; they differ only in what they
// do with the winner.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/channels.hpp"
#include "net/common/error.hpp"
#include "net/demux/probe_watch.hpp"
#include "net/common/tasks.hpp"
#include "net/puncher/nomination.hpp"
#include "net/quic/quic.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::demux {
class DemuxSocket;
}  // namespace linkrill::demux

namespace linkrill::punch {

using SocketAddr = quic::SocketAddr;
using ConnectionPtr = std::shared_ptr<quic::Connection>;

// What the socket takes for a probe when it hears one.
inline constexpr std::size_t kProbeBytes = demux::kProbeBytes;
inline constexpr std::uint64_t kPunchCloseCode = 6;
inline constexpr std::string_view kRaceLoser = "race loser";
inline constexpr std::string_view kNominationFailed = "nomination failed";
// The runtime's own text for an elapsed limit.
inline constexpr std::string_view kTextNominationTimedOut = "deadline has elapsed";

struct ProbeTiming {
  std::chrono::nanoseconds interval = std::chrono::milliseconds(80);
  std::chrono::nanoseconds window = std::chrono::seconds(6);
};

// Sends one 24-byte random probe to every target each round until the
// window ends, recording each target as a destination of the socket. A
// closed send queue drops that probe silently. The socket is not kept alive
// by the window: once it is gone, probes are dropped the same way.
Task<void> probe_window(std::vector<SocketAddr> targets, std::shared_ptr<demux::DemuxSocket> socket,
                        ProbeTiming timing = {});

struct RaceTiming {
  // Attempt i starts i x stagger after the race, or as soon as a probe of
  // the peer has come from its target.
  std::chrono::nanoseconds stagger = std::chrono::milliseconds(150);
  std::chrono::nanoseconds handshake = std::chrono::seconds(3);
};

// Where racers hand their proven connections; the race closes it once it
// has a winner.
using RaceChannel = BoundedQueue<ConnectionPtr>;

// One attempt: dials `target` after its stagger (sooner once `heard` has
// heard a probe from the target: the peer's packets already get through from
// there), and hands the connection to the race when the peer's certificate
// has the expected fingerprint (compared as transport::Fingerprint
// compares). Mismatches and connections that find the race over are closed
// with 6 "race loser".
Task<void> race_candidate(std::size_t index, SocketAddr target, std::string expected_fingerprint,
                          std::shared_ptr<quic::Endpoint> endpoint, RaceChannel channel, RaceTiming timing = {},
                          std::shared_ptr<const demux::ProbeWatch> heard = nullptr);

// Races one attempt per target, each a task of `attempts`, and returns the
// first proven connection as soon as it arrives; every other one, then or
// later, is closed with 6 "race loser". "全部 {} 个候选拨号失败" once every
// attempt has ended without one. The attempts still running when the winner
// is handed back stay in `attempts`: the caller keeps the set as long as its
// punch runs, so that ending or cancelling the punch ends them too.
Task<Result<ConnectionPtr>> race_connections(std::vector<SocketAddr> targets, std::string expected_fingerprint,
                                             std::shared_ptr<quic::Endpoint> endpoint, TaskSet<void>& attempts,
                                             RaceTiming timing = {},
                                             std::shared_ptr<const demux::ProbeWatch> heard = nullptr);

struct NominationTiming {
  std::chrono::nanoseconds limit = std::chrono::seconds(3);
  puncher::NominationTimings frames;
};

// What a nomination names: the punch session, its epoch and round.
struct NominationTarget {
  std::string peer;
  std::array<std::uint8_t, 16> session_id{};
  std::uint64_t network_epoch = 0;
  std::uint32_t round = 0;
  std::uint8_t direction = 1;
};

// Nominates `conn` for the session within the limit. On any failure the
// connection is closed with 6 "nomination failed" and the error returned
// ("nomination被拒绝" when the peer answered false).
Task<Result<void>> nominate_winner(ConnectionPtr conn, const transport::NodeIdentity& identity,
                                   NominationTarget target, NominationTiming timing = {});

}  // namespace linkrill::punch
