// Punch probes heard by the node's socket. A probe is a datagram of exactly
// kProbeBytes bytes (the punch's probe window sends them; no QUIC packet of
// ours is that short). While someone watches, the receive loop notes where
// each one came from, so that a connection race can dial at once an address
// the peer already reaches us from instead of waiting for its turn.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/common/sync.hpp"
#include "net/common/task.hpp"

namespace linkrill::demux {

using SocketAddr = asio::ip::udp::endpoint;

inline constexpr std::size_t kProbeBytes = 24;
// The sources remembered at once; a new one pushes the one heard longest ago out.
inline constexpr std::size_t kMaxProbeSources = 64;

// The socket's record of probe sources, shared with its watches.
class ProbeSightings {
 public:
  // One relaxed load: asked for every datagram of the probe's size.
  bool watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }
  // A probe from `from` (IPv6 form, as the receive loop reports sources).
  void record(const SocketAddr& from);

 private:
  friend class ProbeWatch;
  struct Seen {
    SocketAddr from;
    std::uint64_t serial = 0;
  };
  struct State {
    std::vector<Seen> seen;
    std::uint64_t serial = 0;
    // Where the newest watch began.
    std::uint64_t latest_watch = 0;
  };
  std::atomic<int> watchers_{0};
  Locked<State> state_;
  Notify heard_;
};

// Probe sources are recorded while a watch lives; it sees only what came
// after it began.
class ProbeWatch {
 public:
  explicit ProbeWatch(std::shared_ptr<ProbeSightings> sightings);
  ProbeWatch(const ProbeWatch&) = delete;
  ProbeWatch& operator=(const ProbeWatch&) = delete;
  ~ProbeWatch();

  // A probe from `from` (either address form) arrived since the watch began.
  bool heard(const SocketAddr& from) const;
  // Completes once a probe from `from` has arrived or `limit` has passed;
  // false only when cancelled.
  Task<bool> heard_within(SocketAddr from, std::chrono::nanoseconds limit) const;

 private:
  std::shared_ptr<ProbeSightings> sightings_;
  std::uint64_t since_;
};

}  // namespace linkrill::demux
