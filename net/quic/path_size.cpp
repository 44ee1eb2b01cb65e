// A connection's packet size once the path is known: ngtcp2 probes the
// path's size once per path and keeps what passed for good, so a path that
// shrinks under the connection (a tunnel that comes up, a route change to a
// smaller link) would lose every full-size packet, retransmissions
// included, while the small ones (acknowledgements, keep-alives) pass and
// the idle time-out never ends it. Here a stall of everything in flight
// since a packet over the base size left, or the link refusing an ordinary
// packet, sends the packets back to the base size; larger sizes are then
// probed again with a stream's data.
#include <algorithm>

#include "net/quic/detail.hpp"

namespace linkrill::quic::detail {

namespace {

constexpr std::size_t kBaseSize = kMinInitialDatagram;
// A stall shorter than this is never taken for a shrunken path, however
// short the round trip: a loaded machine can keep an answer back as long.
constexpr ngtcp2_duration kMinStall = 500 * NGTCP2_MILLISECONDS;
// A size is given up once this many probes of it were lost.
constexpr int kMaxProbes = 3;
// The first probe after a fall waits this long, and each after a lost one.
constexpr ngtcp2_duration kProbePause = 100 * NGTCP2_MILLISECONDS;
// Sizes given up are tried again after this long (a path may grow back).
constexpr ngtcp2_duration kRetryGivenUp = 600 * NGTCP2_SECONDS;
// A stream held back to carry a probe is let go after this long.
constexpr ngtcp2_duration kMaxHold = 2 * NGTCP2_SECONDS;

std::size_t path_max(ConnState& c) { return ngtcp2_conn_get_path_max_tx_udp_payload_size(c.ng); }

// Three probe timeouts: RFC 9002's span for persistent congestion.
ngtcp2_duration stall_limit(ConnState& c) { return std::max<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(c.ng), kMinStall); }

// The size to probe next: the largest of ngtcp2's own sizes and the one its
// probing found, above what passes now and below what was given up.
std::size_t next_size(ConnState& c) {
  const std::size_t top = path_max(c), now = packet_limit(c);
  std::size_t best = 0;
  auto consider = [&](std::size_t size) {
    if (size > now && size <= top && size < c.path.failed_from) best = std::max(best, size);
  };
  consider(top);
  for (auto size : kPathProbes) consider(size);
  return best;
}

void fall_back(ConnState& c, ngtcp2_tstamp ts) {
  auto& p = c.path;
  p.cap = kBaseSize;
  p.failed_from = SIZE_MAX;
  p.failures = 0;
  p.probe.reset();
  p.held.reset();
  p.probe_at = ts + kProbePause;
  p.progress_at = ts;
  ++p.falls;
}

void probe_lost(ConnState& c, ngtcp2_tstamp ts) {
  auto& p = c.path;
  const std::size_t size = p.probe->size;
  p.probe.reset();
  if (++p.failures >= kMaxProbes) {
    p.failed_from = std::min(p.failed_from, size);
    p.failures = 0;
  }
  p.probe_at = next_size(c) ? ts + kProbePause : ts + kRetryGivenUp;
}

void probe_passed(ConnState& c, ngtcp2_tstamp ts) {
  auto& p = c.path;
  const std::size_t size = p.probe->size;
  p.probe.reset();
  p.failures = 0;
  p.cap = size >= path_max(c) ? SIZE_MAX : size;
  if (p.cap == SIZE_MAX)
    p.probe_at = UINT64_MAX;
  else
    p.probe_at = next_size(c) ? ts : ts + kRetryGivenUp;
}

// Whether what is in flight stalled because of its size: nothing new was
// acknowledged for three probe timeouts, and a packet over the base size
// left since the last acknowledgement. Small packets alone (a reader's
// credit, a keep-alive) are lost now and then on a bad link too, and their
// retransmissions are as small.
bool stalled_large(ConnState& c, ngtcp2_tstamp ts) {
  const auto& p = c.path;
  return p.large_sent_at >= p.progress_at && ts - p.progress_at >= stall_limit(c);
}

bool stream_gone(const StreamState& s) { return s.tx_reset || s.tx_shut || !s.ng_open; }

}  // namespace

std::size_t packet_limit(ConnState& c) { return std::min(c.path.cap, path_max(c)); }

void packet_sent(ConnState& c, std::size_t size, ngtcp2_tstamp ts) {
  // Larger ones are probes (ngtcp2's own among them), lost when the path
  // does not carry them: their loss is told apart on its own.
  if (size > kBaseSize && size <= packet_limit(c)) c.path.large_sent_at = ts;
}

void watch_path_size(ConnState& c, ngtcp2_tstamp ts) {
  if (c.phase != Phase::Open || !c.ng) return;
  auto& p = c.path;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(c.ng, &ci);
  // Any new RTT sample is an acknowledgement of a packet that arrived; on a
  // lossy path they keep coming, on a shrunken one they stop.
  if (ci.bytes_in_flight == 0 || ci.latest_rtt != p.last_rtt || p.progress_at == 0) {
    p.last_rtt = ci.latest_rtt;
    p.progress_at = ts;
  } else if (packet_limit(c) > kBaseSize && stalled_large(c, ts)) {
    fall_back(c, ts);
  }
  if (p.probe) {
    auto& s = *p.probe->stream;
    // A probe that was lost is counted so before its bytes can be
    // acknowledged in another packet; a copy sent on a probe timeout is
    // not counted, but its acknowledgement comes after the deadline.
    if (stream_gone(s)) {
      p.probe.reset();
      p.probe_at = ts;
    } else if (ngtcp2_conn_get_stream_loss_count(c.ng, s.id) != p.probe->losses || ts > p.probe->deadline) {
      probe_lost(c, ts);
    } else if (s.tx_acked >= p.probe->end) {
      probe_passed(c, ts);
    }
  }
  if (p.held && (stream_gone(*p.held) || ts - p.held_since >= kMaxHold || p.probe_at == UINT64_MAX)) p.held.reset();
}

void path_refused(ConnState& c, std::size_t size, ngtcp2_tstamp ts) {
  if (c.phase != Phase::Open || !c.ng) return;
  auto& p = c.path;
  if (p.probe && size == p.probe->size) {
    probe_lost(c, ts);
  } else if (size > kBaseSize && size <= packet_limit(c)) {
    fall_back(c, ts);  // not a probe: the link itself became smaller
  }
}

void EndpointState::on_too_large(const SocketAddr& to, std::size_t size) {
  DeferredWakeups wakeups;
  std::lock_guard lk(mu);
  const auto peer = normalize(to);
  for (auto& [_, c] : conns) {
    if (c->remote != peer) continue;
    path_refused(*c, size, now_ts());
    kick(*c);
  }
}

ngtcp2_tstamp path_size_expiry(ConnState& c) {
  if (c.phase != Phase::Open || !c.ng) return UINT64_MAX;
  auto& p = c.path;
  ngtcp2_tstamp at = UINT64_MAX;
  if (p.probe) at = std::min(at, p.probe->deadline + 1);
  if (p.held) at = std::min(at, p.held_since + kMaxHold);
  if (packet_limit(c) > kBaseSize && p.progress_at != 0 && p.large_sent_at >= p.progress_at) {
    ngtcp2_conn_info ci;
    ngtcp2_conn_get_conn_info(c.ng, &ci);
    if (ci.bytes_in_flight > 0) at = std::min(at, p.progress_at + stall_limit(c));
  }
  return at;
}

std::size_t probe_due(ConnState& c, ngtcp2_tstamp ts) {
  auto& p = c.path;
  if (c.phase != Phase::Open || p.probe || ts < p.probe_at) return 0;
  std::size_t size = next_size(c);
  if (!size && p.failed_from != SIZE_MAX) {
    p.failed_from = SIZE_MAX;  // the sizes given up get another try
    size = next_size(c);
  }
  if (!size) p.probe_at = UINT64_MAX;
  return size;
}

}  // namespace linkrill::quic::detail
