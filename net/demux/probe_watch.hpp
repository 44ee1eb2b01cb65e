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
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "net/common/sync.hpp"
#include "net/common/task.hpp"

namespace linkrill::demux {

using SocketAddr = asio::ip::udp::endpoint;

inline constexpr std::size_t kProbeBytes = 24;
// Sources nobody asked for remembered at once; a new one pushes the one
// heard longest ago out. Sources a watch asks for are kept apart while it
// lives, whatever else is heard.
inline constexpr std::size_t kMaxProbeSources = 64;
// The sources one watch may ask for; further ones are not waited for.
inline constexpr std::size_t kMaxAskedSources = 64;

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
  // A source one or more watches asked for, with the wake-up of those
  // waiting for it.
  struct Asked {
    std::uint64_t serial = 0;  // of its last probe; 0: none yet
    std::size_t askers = 0;
    std::shared_ptr<Notify> heard = std::make_shared<Notify>();
  };
  struct State {
    std::vector<Seen> seen;  // sources nobody asked for
    std::map<SocketAddr, Asked> asked;
    std::uint64_t serial = 0;
    // Where the newest watch began.
    std::uint64_t latest_watch = 0;
  };
  // The serial of the last probe from `v6` (0: none remembered).
  std::uint64_t last_heard(const State& s, const SocketAddr& v6) const;
  void remember(State& s, Seen seen);
  std::atomic<int> watchers_{0};
  Locked<State> state_;
};

// Probe sources are recorded while a watch lives; it sees only what came
// after it began. The sources it asks for (at its start or by waiting for
// them) are never forgotten while it lives.
class ProbeWatch {
 public:
  explicit ProbeWatch(std::shared_ptr<ProbeSightings> sightings, std::span<const SocketAddr> asked = {});
  ProbeWatch(const ProbeWatch&) = delete;
  ProbeWatch& operator=(const ProbeWatch&) = delete;
  ~ProbeWatch();

  // A probe from `from` (either address form) arrived since the watch began.
  bool heard(const SocketAddr& from) const;
  // Completes once a probe from `from` has arrived or `limit` has passed;
  // false only when cancelled. Only a probe from `from` wakes it.
  Task<bool> heard_within(SocketAddr from, std::chrono::nanoseconds limit) const;
  // How often the waits of heard_within were woken, ever.
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  // Keeps `v6` for this watch; the wake-up of its waiters, or null once the
  // watch has asked for kMaxAskedSources others.
  std::shared_ptr<Notify> ask(ProbeSightings::State& s, const SocketAddr& v6) const;

  std::shared_ptr<ProbeSightings> sightings_;
  std::uint64_t since_;
  mutable std::vector<SocketAddr> asked_;  // guarded by the sightings' lock
  mutable std::atomic<std::uint64_t> wakeups_{0};
};

}  // namespace linkrill::demux
