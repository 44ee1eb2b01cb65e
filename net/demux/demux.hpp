// The node's one UDP socket. A dual-stack AF_INET6 socket whose receive loop
// sorts every datagram (STUN to a broadcast channel, everything else to the
// bounded QUIC inbox) and whose send loop drains one bounded queue that QUIC,
// STUN and punching traffic share; QUIC batches go straight to the socket
// while that queue is empty, so nothing overtakes what waits in it. IPv4
// peers are sent to and reported as IPv4-mapped IPv6 addresses. Releasing
// the last shared_ptr stops both loops and closes the socket.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/common/channels.hpp"
#include "net/common/clock.hpp"
#include "net/common/error.hpp"
#include "net/demux/probe_watch.hpp"
#include "net/common/tasks.hpp"

namespace linkrill::demux {

using SocketAddr = asio::ip::udp::endpoint;

inline constexpr std::size_t kInboxCapacity = 4096;
inline constexpr std::size_t kSendQueueCapacity = 4096;
inline constexpr std::size_t kStunChannelCapacity = 256;
inline constexpr std::size_t kMaxDestinations = 4096;
inline constexpr std::size_t kRecvBufferSize = 65536;

// One received datagram: exactly its bytes, and its source (IPv6 form).
struct PacketIn {
  std::vector<std::uint8_t> data;
  SocketAddr from;
};

// A wake-up handle. It is taken out of its slot before it is called, so it
// runs at most once per store; it may run on any thread.
using Waker = std::function<void()>;

// Metadata of one datagram handed to the QUIC transport. There is never an
// ECN mark nor a local destination address; stride equals len.
struct RecvMeta {
  SocketAddr from;
  std::size_t len = 0;
  std::size_t stride = 0;
};

// An outgoing datagram as the QUIC transport describes it. Only destination
// and contents are used.
struct Transmit {
  SocketAddr destination;
  std::span<const std::uint8_t> contents;
  std::optional<std::uint8_t> ecn;
  std::optional<std::size_t> segment_size;
  std::optional<asio::ip::address> src_ip;
};

// A poll answer: nullopt means pending (the waker given was stored and will
// be called when it is worth polling again).
template <class T>
using Poll = std::optional<T>;

struct ErrorCounters {
  std::atomic<std::uint64_t> receive{0};
  std::atomic<std::uint64_t> send{0};
};

struct InboxStats {
  std::size_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t oversized = 0;
};

// Pauses and warning interval of the two loops; tests shorten them.
struct DemuxTiming {
  std::chrono::milliseconds warn_interval{5000};
  std::chrono::milliseconds reset_retry{1};
  std::chrono::milliseconds error_retry{50};
  // How long a destination counts as used after the last datagram to it:
  // the longest a router is asked to keep an idle UDP mapping.
  std::chrono::milliseconds destination_reuse{std::chrono::minutes(5)};
  // Where the destinations' ages are read.
  std::shared_ptr<const Clock> clock = real_clock();
};

// Seams for tests: a send loop that can be held, and system calls that can
// be made to fail with a chosen errno. All members are safe from any thread.
struct DemuxTestHooks {
  // While true the send loop takes nothing off the queue.
  std::atomic<bool> hold_send{false};
  // The next `fail_recv_count` receive calls fail with `fail_recv_errno`
  // without touching the socket. The loop checks this when it wakes, so
  // send one datagram to the socket after setting it.
  std::atomic<int> fail_recv_errno{0};
  std::atomic<int> fail_recv_count{0};
  // The next `fail_send_count` datagrams fail to send with `fail_send_errno`.
  std::atomic<int> fail_send_errno{0};
  std::atomic<int> fail_send_count{0};
  // Number of warnings each loop has logged (what the rate limit let through).
  std::atomic<std::uint64_t> recv_warnings{0};
  std::atomic<std::uint64_t> send_warnings{0};
};

class DemuxSocket;
using DemuxSocketPtr = std::shared_ptr<DemuxSocket>;

// Receiver of the STUN broadcast channel: it sees the STUN datagrams that
// arrive after it was made; recv() fails with ErrorKind::Lagged when it fell
// more than 256 behind (lagged() says how many were lost) and with
// ErrorKind::Closed once the socket is gone.
using StunReceiver = BroadcastReceiver<PacketIn>;

// Held by the QUIC transport while it waits for room in the send queue.
class SendQueuePoller {
 public:
  ~SendQueuePoller();
  // "SendQueuePoller(cap={})" with the free places of the queue right now.
  std::string describe() const;
  // Ready (true) when the send queue has room; otherwise stores the waker
  // (replacing the previous one) and answers pending (false). A ready answer
  // leaves no waker of this call behind to be called later.
  bool poll_writable(const Waker& waker);
  // True once the send loop has ended (the socket is gone).
  bool is_closed() const;

  struct State;
  explicit SendQueuePoller(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class DemuxSocket {
 public:
  DemuxSocket(const DemuxSocket&) = delete;
  DemuxSocket& operator=(const DemuxSocket&) = delete;
  // Cancels both loops; queued datagrams are lost, STUN receivers see closed.
  ~DemuxSocket();

  // "DemuxSocket { sock, inbox, stun_tx, send_tx, send_waker, tasks,
  // destinations, errors }" with the current values.
  std::string describe() const;

  // ---- QUIC-facing datagram interface (one datagram per call) ----

  // Queues one datagram without waiting. ErrorKind::WouldBlock
  // "发送队列已满（背压）" when the queue is full, ErrorKind::Other
  // "发送队列已关闭" when it is closed; the datagram is dropped then.
  // The destination is recorded in the destination set first.
  Result<void> enqueue_datagram(const Transmit& transmit);
  Result<void> try_send(std::span<const std::uint8_t> data, const SocketAddr& to);

  // Delivers the oldest queued QUIC datagram that fits bufs[0] into it and
  // metas[0]; datagrams that do not fit are dropped and counted as oversized.
  // Empty bufs or metas: ErrorKind::InvalidInput "接收 buffer/meta 不能为空".
  // Empty inbox: stores the waker (replacing the previous one) and answers
  // pending (nullopt).
  Poll<Result<std::size_t>> poll_recv(const Waker& waker, std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<RecvMeta> metas);
  // The same without a waker: ErrorKind::WouldBlock when the inbox is empty.
  Result<RecvMeta> try_recv(std::span<std::uint8_t> buf);
  // Completes once the inbox holds a datagram (at once if it does now);
  // Cancelled when the wait is cancelled. One waiter at a time: it shares
  // the waker slot of poll_recv.
  Task<Result<void>> wait_readable();

  // Moves up to `max` queued QUIC datagrams into `out` in arrival order
  // under one lock. When none waits, stores the waker (replacing the
  // previous one) and answers 0. The datagrams in `spent`, taken before and
  // done with, give their buffers back for reuse; it is left empty.
  std::size_t take_batch(std::vector<PacketIn>& out, std::size_t max, const Waker& waker,
                         std::vector<PacketIn>* spent = nullptr);

  // Sends datagrams to one destination now, from the caller's thread, when
  // nothing queued is ahead of them; runs of equal size leave as one
  // segmented send. What the socket's buffer cannot take now, or all of it
  // when datagrams are queued ahead, is queued as try_send would. Returns
  // how many were taken, in order: fewer than given only when the queue is
  // full (the rest are not taken). A closed queue: ErrorKind::Other
  // "发送队列已关闭".
  Result<std::size_t> send_now(std::span<const std::span<const std::uint8_t>> datagrams, const SocketAddr& to);

  // Reports each datagram the link refused as larger than it carries
  // (EMSGSIZE: its destination and size) to `handler`, on the thread that
  // sent it; replaces the handler before.
  void on_too_large(std::function<void(const SocketAddr&, std::size_t)> handler);

  std::unique_ptr<SendQueuePoller> make_send_poller();
  // Completes once the send queue has room (at once if it has now);
  // Cancelled when the wait is cancelled. One waiter at a time: it shares
  // the send-waker slot of the pollers.
  Task<Result<void>> wait_writable();
  // Free places in the send queue right now.
  std::size_t send_capacity() const;

  // The listen address with the port the system chose.
  Result<SocketAddr> local_addr() const;

  static constexpr std::size_t max_transmit_segments = 1;
  static constexpr std::size_t max_receive_segments = 1;
  static constexpr bool may_fragment = false;

  // ---- STUN client and punching ----

  StunReceiver subscribe_stun();
  // Queues one datagram, waiting while the queue is full; a closed queue
  // fails with "发送队列已关闭".
  Task<Result<void>> send_to(std::vector<std::uint8_t> data, SocketAddr to);
  // Records a destination (stored in IPv6 form) as used now. True when it
  // was not used within the reuse period (so a router mapping towards it is
  // fresh); false when it was. The record keeps at most 4,096 addresses:
  // when full, the one used longest ago gives way, so traffic to many
  // addresses cannot make every later destination count as used.
  bool add_destination(const SocketAddr& addr);
  // Punch probes heard from now on, while the watch lives (probe_watch.hpp);
  // the sources in `asked` are kept for it whatever else is heard.
  std::shared_ptr<const ProbeWatch> watch_probes(std::span<const SocketAddr> asked = {});

  // ---- diagnostics ----
  InboxStats inbox_stats() const;
  const ErrorCounters& errors() const;
  std::size_t destination_count() const;
  DemuxTestHooks& test_hooks();

  struct Shared;
  DemuxSocket(std::shared_ptr<Shared> shared, TaskHandle<void> recv_loop, TaskHandle<void> send_loop);

 private:
  std::shared_ptr<Shared> shared_;
  ScopedTask<void> recv_loop_;
  ScopedTask<void> send_loop_;
};

// Creates, sets up and binds the socket on `listen` (an IPv6 address such as
// [::]:0; IPv4 is refused with "listen 必须为 IPv6 地址（双栈），如 [::]:0"
// before anything is created) and starts its two loops on `executor`.
Result<DemuxSocketPtr> bind_demux_socket(Executor executor, const SocketAddr& listen,
                                         DemuxTiming timing = {});

// An IPv4 address as its IPv4-mapped IPv6 form ::ffff:a.b.c.d with the same
// port, flow label 0 and scope id 0; an IPv6 address unchanged.
SocketAddr to_mapped_v6(const SocketAddr& addr);

// The datagram looks like STUN: at least 8 bytes, first byte at most 0x3F,
// bytes 4-7 the magic cookie 21 12 A4 42.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

}  // namespace linkrill::demux
