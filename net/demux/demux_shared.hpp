// What the files of the demultiplexed socket share: its state, the QUIC
// inbox, the send queue's waker slot, and the helpers of its two loops.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "net/common/log.hpp"
#include "net/demux/demux.hpp"
#include "net/demux/udp_batch.hpp"

namespace linkrill::demux {

namespace detail {

struct Outgoing {
  std::vector<std::uint8_t> data;
  SocketAddr to;
};

struct Inbox {
  std::deque<PacketIn> q;
  std::uint64_t dropped = 0;
  std::uint64_t oversized = 0;
  Waker waker;
  // Buffers of datagrams the QUIC driver is done with, for the receive loop
  // to fill again: allocated on one thread and freed on another, each would
  // cost the allocator far more than the copy into it.
  std::vector<std::vector<std::uint8_t>> spare;
};

// At most this many spare buffers, each of at most kSpareBufferBytes (room
// for the largest datagram QUIC sends, 8,952 bytes: about 2.3 MiB at most).
constexpr std::size_t kSpareBuffers = 256;
constexpr std::size_t kSpareBufferBytes = 9216;

// A stored waker and the generations that tell whose it is: a poller that
// finds room after storing its waker takes it back unless a wake-up has
// taken it already.
struct StoredWaker {
  Waker waker;
  std::uint64_t stored = 0;  // generation of the last store
  std::uint64_t woken = 0;   // generation of the last waker a wake-up took
};
using WakerSlot = Locked<StoredWaker>;

// Takes the stored waker out under the lock and calls it after the lock is
// released, so a waker that calls back into the socket cannot deadlock.
void wake(WakerSlot& slot);

// Stores a waker, replacing (and releasing, outside the lock) the previous
// one; returns its generation.
std::uint64_t store(WakerSlot& slot, const Waker& waker);

// Takes back the waker stored as `generation`; false when a wake-up took it,
// so that it is called (or was).
bool take_back(WakerSlot& slot, std::uint64_t generation);

// Logs at most once per interval; the loops never stop because of failures.
class RateLimitedWarning {
 public:
  RateLimitedWarning(std::chrono::milliseconds interval, std::atomic<std::uint64_t>& counter)
      : limit_(interval), counter_(counter) {}
  void warn(const char* message, int os_errno) {
    if (!limit_.allow()) return;
    counter_.fetch_add(1, std::memory_order_relaxed);
    log::get("linkrill::demux")
        ->warn("{} kind=\"{}\" os_code={}", message, kind_name(kind_from_errno(os_errno)), os_errno);
  }

 private:
  log::RateLimited limit_;
  std::atomic<std::uint64_t>& counter_;
};

// Takes one injected failure, if any is pending.
int take_injected(std::atomic<int>& count, const std::atomic<int>& err);

// Free places in the queue; none once it is closed.
std::size_t free_places(const BoundedQueue<Outgoing>& q);

// Ready, or pending with the waker stored. Room that comes between the store
// and the second look is ready only once the waker is back: the poller must
// not be both told to go on and woken later.
bool poll_room(const BoundedQueue<Outgoing>& q, WakerSlot& slot, const Waker& waker);

// Starts a run over `views`, taking the injected failures first.
void start_run(DemuxSocket::Shared& s, const std::vector<OutView>& views, UdpSendRun& run);

// Goes on with a run; false while the socket's buffer is full.
bool resume_run(DemuxSocket::Shared& s, UdpSendRun& run);

// Runs when a loop ends, however it ends. It holds its own references:
// g++ 12 may free a coroutine's parameters before its locals.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// Waits until `poll` answers ready, woken through the waker it stores.
Task<Result<void>> wait_with_notify(std::function<bool(const Waker&)> poll);

// The two loops, one task each (demux_recv.cpp, demux_send.cpp).
Task<void> recv_loop(std::shared_ptr<DemuxSocket::Shared> s);
Task<void> send_loop(std::shared_ptr<DemuxSocket::Shared> s);

}  // namespace detail

using detail::Inbox;
using detail::Outgoing;
using detail::RateLimitedWarning;
using detail::WakerSlot;

struct DemuxSocket::Shared {
  Shared(Executor ex, DemuxTiming t)
      : recv_sock(ex), send_sock(ex), timing(t), send_warning(t.warn_interval, hooks.send_warnings) {}

  // Two descriptors of one open socket: each loop waits on its own, so
  // neither Asio object is shared between the loops' strands.
  asio::ip::udp::socket recv_sock;
  asio::ip::udp::socket send_sock;
  Locked<Inbox> inbox;
  Broadcast<PacketIn> stun_tx{kStunChannelCapacity};
  BoundedQueue<Outgoing> send_tx{kSendQueueCapacity};
  std::shared_ptr<WakerSlot> send_waker = std::make_shared<WakerSlot>();
  // Destination -> when a datagram last went there.
  Locked<std::map<SocketAddr, std::chrono::steady_clock::time_point>> destinations;
  std::shared_ptr<ProbeSightings> probes = std::make_shared<ProbeSightings>();
  ErrorCounters errors;
  DemuxTestHooks hooks;
  DemuxTiming timing;
  std::atomic<bool> gso{true};
  // Held while datagrams are taken off the queue or sent past it, so that
  // one producer's datagrams leave in the order it gave them.
  std::mutex send_mu;
  bool loop_holding = false;  // the send loop has taken datagrams not yet sent
  RateLimitedWarning send_warning;
  // Told of datagrams the link refused as too large (guarded by its mutex).
  std::mutex too_large_mu;
  std::function<void(const SocketAddr&, std::size_t)> too_large;
};

struct SendQueuePoller::State {
  BoundedQueue<Outgoing> queue;
  std::shared_ptr<WakerSlot> waker;
};

}  // namespace linkrill::demux
