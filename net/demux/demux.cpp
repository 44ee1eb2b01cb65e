#include "net/demux/demux.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>
#include <limits>
#include <map>
#include <set>

#include <spdlog/fmt/fmt.h>

#include "net/common/log.hpp"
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

// At most this many spare buffers, each of at most kSpareBufferBytes.
constexpr std::size_t kSpareBuffers = 256;
constexpr std::size_t kSpareBufferBytes = 2048;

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
void wake(WakerSlot& slot) {
  Waker w = slot.with([](StoredWaker& s) {
    if (s.waker) s.woken = s.stored;
    return std::exchange(s.waker, nullptr);
  });
  if (w) w();
}

// Stores a waker, replacing (and releasing, outside the lock) the previous
// one; returns its generation.
std::uint64_t store(WakerSlot& slot, const Waker& waker) {
  Waker old;
  return slot.with([&](StoredWaker& s) {
    old = std::exchange(s.waker, waker);
    return ++s.stored;
  });
}

// Takes back the waker stored as `generation`; false when a wake-up took it,
// so that it is called (or was).
bool take_back(WakerSlot& slot, std::uint64_t generation) {
  Waker mine;
  return slot.with([&](StoredWaker& s) {
    if (s.woken == generation) return false;
    if (s.stored == generation) mine = std::exchange(s.waker, nullptr);
    return true;  // taken back, or replaced by a later store without a call
  });
}

}  // namespace detail

using detail::Inbox;
using detail::Outgoing;
using detail::WakerSlot;

namespace {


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
int take_injected(std::atomic<int>& count, const std::atomic<int>& err) {
  int left = count.load();
  while (left > 0) {
    if (count.compare_exchange_weak(left, left - 1)) return err.load() != 0 ? err.load() : EIO;
  }
  return 0;
}

sockaddr_in6 to_sockaddr(const SocketAddr& addr) {
  sockaddr_in6 sa{};
  std::memcpy(&sa, addr.data(), std::min<std::size_t>(addr.size(), sizeof sa));
  return sa;
}

SocketAddr from_sockaddr(const sockaddr_in6& sa) {
  SocketAddr ep;
  std::memcpy(ep.data(), &sa, sizeof sa);
  return ep;
}

bool is_connection_reset(int err) { return err == ECONNRESET || err == ECONNREFUSED; }

constexpr std::size_t kRecvSlots = 8;
constexpr std::size_t kSendBatch = 128;

}  // namespace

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
};

struct SendQueuePoller::State {
  BoundedQueue<Outgoing> queue;
  std::shared_ptr<WakerSlot> waker;
};

namespace {

std::size_t free_places(const BoundedQueue<Outgoing>& q) {
  if (q.is_closed()) return 0;
  std::size_t used = q.size();
  return used >= q.capacity() ? 0 : q.capacity() - used;
}

// Ready, or pending with the waker stored. Room that comes between the store
// and the second look is ready only once the waker is back: the poller must
// not be both told to go on and woken later.
bool poll_room(const BoundedQueue<Outgoing>& q, WakerSlot& slot, const Waker& waker) {
  if (free_places(q) > 0 || q.is_closed()) return true;
  auto mine = detail::store(slot, waker);
  if (free_places(q) == 0 && !q.is_closed()) return false;
  return detail::take_back(slot, mine);
}

// Pushes the datagrams of one receive batch: one lock, one wake-up.
void push_to_inbox(Locked<Inbox>& inbox, std::vector<PacketIn>& packets,
                   std::vector<std::vector<std::uint8_t>>& spare) {
  if (packets.empty()) return;
  Waker w = inbox.with([&](Inbox& in) {
    if (spare.empty()) spare.swap(in.spare);
    bool appended = false;
    for (auto& p : packets) {
      if (in.q.size() < kInboxCapacity) {
        in.q.push_back(std::move(p));
        appended = true;
      } else {
        in.dropped++;
      }
    }
    return appended ? std::exchange(in.waker, nullptr) : Waker();
  });
  packets.clear();
  if (w) w();
}

void classify(DemuxSocket::Shared& s, const std::uint8_t* data, std::size_t n, const SocketAddr& from,
              std::vector<PacketIn>& quic, std::vector<std::vector<std::uint8_t>>& spare) {
  std::span<const std::uint8_t> bytes(data, n);
  PacketIn packet{{}, from};
  if (!spare.empty()) {
    packet.data = std::move(spare.back());
    spare.pop_back();
  }
  packet.data.assign(bytes.begin(), bytes.end());
  if (n == kProbeBytes && s.probes->watched()) s.probes->record(from);
  if (looks_like_stun(bytes)) {
    s.stun_tx.send(std::move(packet));  // no receiver: dropped
  } else {
    quic.push_back(std::move(packet));
  }
}

// Runs when a loop ends, however it ends. It holds its own references:
// g++ 12 may free a coroutine's parameters before its locals.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Task<void> recv_loop(std::shared_ptr<DemuxSocket::Shared> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  OnExit close_stun{[stun = s->stun_tx]() mutable { stun.close(); }};
  UdpBatchReceiver receiver(kRecvSlots);
  std::vector<DatagramView> views;
  std::vector<PacketIn> quic;
  std::vector<std::vector<std::uint8_t>> spare;
  RateLimitedWarning warning(s->timing.warn_interval, s->hooks.recv_warnings);
  const int fd = s->recv_sock.native_handle();
  unsigned busy_rounds = 0;

  for (;;) {
    if (co_await cancelled()) break;
    int err = take_injected(s->hooks.fail_recv_count, s->hooks.fail_recv_errno);
    if (err == 0) {
      views.clear();
      int n = receiver.receive(fd, views, kRecvSlots);
      if (n < 0) err = -n;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      busy_rounds = 0;
      auto [ec] = co_await s->recv_sock.async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0) {
      s->errors.receive.fetch_add(1, std::memory_order_relaxed);
      warning.warn("UDP 收包错误（已计数；重试限速）", err);
      auto pause = is_connection_reset(err) ? s->timing.reset_retry : s->timing.error_retry;
      if (!(co_await sleep_for(pause))) break;
      continue;
    }

    // Each segment of a coalesced read is classified as the datagram it was
    // on the wire.
    for (auto& v : views) classify(*s, v.data.data(), v.data.size(), v.from, quic, spare);
    push_to_inbox(s->inbox, quic, spare);
    // A flood never makes the socket wait; yield now and then so that an
    // abort posted to this strand gets its turn.
    if (++busy_rounds % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, use_tuple);
  }
}

// Starts a run over `views`, taking the injected failures first.
void start_run(DemuxSocket::Shared& s, const std::vector<OutView>& views, UdpSendRun& run) {
  thread_local std::vector<bool> skip;
  skip.assign(views.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (int err = take_injected(s.hooks.fail_send_count, s.hooks.fail_send_errno)) {
      skip[i] = any = true;
      s.errors.send.fetch_add(1, std::memory_order_relaxed);
      s.send_warning.warn("UDP 发包错误（已计数；入队不代表送达）", err);
    }
  }
  run.start(views, s.gso.load(std::memory_order_relaxed), any ? &skip : nullptr);
}

bool resume_run(DemuxSocket::Shared& s, UdpSendRun& run) {
  return run.resume(s.send_sock.native_handle(), s.gso, [&s](int err, std::size_t count) {
    s.errors.send.fetch_add(count, std::memory_order_relaxed);
    s.send_warning.warn("UDP 发包错误（已计数；入队不代表送达）", err);
  });
}

// Hands one batch of queued datagrams to the socket, waiting while its
// buffer is full. False when the loop was cancelled.
Task<bool> send_batch(DemuxSocket::Shared& s, const std::vector<Outgoing>& items, std::vector<OutView>& views,
                      UdpSendRun& run) {
  views.clear();
  for (auto& item : items) views.push_back(OutView{item.data, &item.to});
  start_run(s, views, run);
  while (!resume_run(s, run)) {
    auto [ec] = co_await s.send_sock.async_wait(asio::socket_base::wait_write, use_tuple);
    if (ec == asio::error::operation_aborted) co_return false;
  }
  co_return true;
}

Task<void> send_loop(std::shared_ptr<DemuxSocket::Shared> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  OnExit close_queue{[queue = s->send_tx]() mutable { queue.close(); }};
  std::vector<Outgoing> items;
  std::vector<OutView> views;
  UdpSendRun run;
  for (;;) {
    auto ready = co_await s->send_tx.wait_nonempty();
    if (!ready || !*ready) break;  // cancelled, or closed and drained
    bool stop = false;
    while (s->hooks.hold_send.load()) {
      if (!(co_await sleep_for(std::chrono::milliseconds(1)))) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    items.clear();
    {
      // Taken under the send lock, so a direct sender never overtakes
      // datagrams this loop holds.
      std::lock_guard lk(s->send_mu);
      s->send_tx.try_recv_many(items, kSendBatch);
      s->loop_holding = !items.empty();
    }
    if (!(co_await send_batch(*s, items, views, run))) break;
    {
      std::lock_guard lk(s->send_mu);
      s->loop_holding = false;
    }
    items.clear();
    // A QUIC writer waiting for room may now retry.
    detail::wake(*s->send_waker);
  }
}

Result<void> queue_now(BoundedQueue<Outgoing>& q, std::vector<std::uint8_t> data, const SocketAddr& to) {
  switch (q.try_send(Outgoing{std::move(data), to})) {
    case Offer::Ok: return {};
    case Offer::Full: return fail(ErrorKind::WouldBlock, "发送队列已满（背压）");
    case Offer::Closed: break;
  }
  return fail(ErrorKind::Other, "发送队列已关闭");
}

Task<Result<void>> wait_with_notify(std::function<bool(const Waker&)> poll) {
  auto notify = std::make_shared<Notify>();
  Waker waker = [notify] { notify->notify_one(); };
  while (!poll(waker)) {
    LR_CO_TRY(co_await notify->wait());
  }
  co_return Result<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------

SocketAddr to_mapped_v6(const SocketAddr& addr) {
  if (addr.address().is_v6()) return addr;
  auto v6 = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.address().to_v4());
  return SocketAddr(v6, addr.port());
}

bool looks_like_stun(std::span<const std::uint8_t> d) {
  return d.size() >= 8 && d[0] <= 0x3F && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42;
}

SendQueuePoller::SendQueuePoller(std::shared_ptr<State> state) : state_(std::move(state)) {}
SendQueuePoller::~SendQueuePoller() = default;

std::string SendQueuePoller::describe() const {
  return fmt::format("SendQueuePoller(cap={})", free_places(state_->queue));
}

bool SendQueuePoller::poll_writable(const Waker& waker) { return poll_room(state_->queue, *state_->waker, waker); }

bool SendQueuePoller::is_closed() const { return state_->queue.is_closed(); }

DemuxSocket::DemuxSocket(std::shared_ptr<Shared> shared, TaskHandle<void> recv_loop, TaskHandle<void> send_loop)
    : shared_(std::move(shared)), recv_loop_(std::move(recv_loop)), send_loop_(std::move(send_loop)) {}

DemuxSocket::~DemuxSocket() = default;  // the ScopedTasks abort both loops

std::string DemuxSocket::describe() const {
  auto local = local_addr();
  auto inbox = inbox_stats();
  bool inbox_waker = shared_->inbox.with([](const Inbox& in) { return static_cast<bool>(in.waker); });
  bool send_waker = shared_->send_waker->with([](const detail::StoredWaker& w) { return static_cast<bool>(w.waker); });
  std::string local_text;
  if (local) {
    std::ostringstream os;
    os << *local;
    local_text = os.str();
  } else {
    local_text = local.error().message();
  }
  return fmt::format(
      "DemuxSocket {{ sock: UdpSocket {{ fd: {}, local: {} }}, inbox: Inbox {{ q: {}, dropped: {}, oversized: {}, "
      "waker: {} }}, stun_tx: Broadcast {{ receivers: {} }}, send_tx: Queue {{ len: {}, cap: {} }}, send_waker: {}, "
      "tasks: [recv_loop: {}, send_loop: {}], destinations: {}, errors: ErrorCounters {{ receive: {}, send: {} }} }}",
      shared_->recv_sock.native_handle(), local_text, inbox.queued, inbox.dropped, inbox.oversized,
      inbox_waker ? "Some" : "None", shared_->stun_tx.receiver_count(), shared_->send_tx.size(),
      shared_->send_tx.capacity(), send_waker ? "Some" : "None",
      recv_loop_.handle().is_finished() ? "finished" : "running",
      send_loop_.handle().is_finished() ? "finished" : "running", destination_count(),
      shared_->errors.receive.load(), shared_->errors.send.load());
}

Result<void> DemuxSocket::enqueue_datagram(const Transmit& t) {
  add_destination(t.destination);
  return queue_now(shared_->send_tx, std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()), t.destination);
}

Result<void> DemuxSocket::try_send(std::span<const std::uint8_t> data, const SocketAddr& to) {
  Transmit t;
  t.destination = to;
  t.contents = data;
  return enqueue_datagram(t);
}

Result<std::size_t> DemuxSocket::send_now(std::span<const std::span<const std::uint8_t>> datagrams,
                                          const SocketAddr& to) {
  if (datagrams.empty()) return std::size_t{0};
  add_destination(to);
  auto& s = *shared_;
  std::lock_guard lk(s.send_mu);
  std::size_t from = 0;
  if (!s.loop_holding && s.send_tx.size() == 0 && !s.hooks.hold_send.load() && !s.send_tx.is_closed()) {
    // Only one thread sends here at a time (the send lock): its buffers can
    // be reused across calls.
    thread_local std::vector<OutView> views;
    thread_local UdpSendRun run;
    views.clear();
    for (auto d : datagrams) views.push_back(OutView{d, &to});
    start_run(s, views, run);
    if (resume_run(s, run)) return datagrams.size();
    from = run.pending_from();
  }
  std::size_t taken = from;
  for (; taken < datagrams.size(); ++taken) {
    Outgoing item{std::vector<std::uint8_t>(datagrams[taken].begin(), datagrams[taken].end()), to};
    auto offer = s.send_tx.try_send(std::move(item));
    if (offer == Offer::Closed) return fail(ErrorKind::Other, "发送队列已关闭");
    if (offer == Offer::Full) break;
  }
  return taken;
}

std::size_t DemuxSocket::take_batch(std::vector<PacketIn>& out, std::size_t max, const Waker& waker,
                                    std::vector<PacketIn>* spent) {
  Waker released;
  std::size_t taken = shared_->inbox.with([&](Inbox& in) {
    if (spent) {
      for (auto& p : *spent)
        if (in.spare.size() < detail::kSpareBuffers && p.data.capacity() <= detail::kSpareBufferBytes)
          in.spare.push_back(std::move(p.data));
    }
    std::size_t n = 0;
    while (n < max && !in.q.empty()) {
      out.push_back(std::move(in.q.front()));
      in.q.pop_front();
      ++n;
    }
    if (n == 0) released = std::exchange(in.waker, waker);
    return n;
  });
  if (spent) spent->clear();
  return taken;
}

namespace {
// The oldest datagram that fits `buf`, dropping (and counting) those that do
// not; stores `waker` when the inbox runs empty.
std::optional<RecvMeta> take_datagram(Locked<Inbox>& inbox, std::span<std::uint8_t> buf, const Waker* waker) {
  Waker released;
  auto out = inbox.with([&](Inbox& in) -> std::optional<RecvMeta> {
    while (!in.q.empty()) {
      PacketIn p = std::move(in.q.front());
      in.q.pop_front();
      if (p.data.size() <= buf.size()) {
        std::copy(p.data.begin(), p.data.end(), buf.begin());
        return RecvMeta{p.from, p.data.size(), p.data.size()};
      }
      if (in.oversized != std::numeric_limits<std::uint64_t>::max()) in.oversized++;
    }
    if (waker) released = std::exchange(in.waker, *waker);
    return std::nullopt;
  });
  return out;
}
}  // namespace

Poll<Result<std::size_t>> DemuxSocket::poll_recv(const Waker& waker, std::span<const std::span<std::uint8_t>> bufs,
                                                 std::span<RecvMeta> metas) {
  if (bufs.empty() || metas.empty()) {
    return Result<std::size_t>(fail(ErrorKind::InvalidInput, "接收 buffer/meta 不能为空"));
  }
  auto meta = take_datagram(shared_->inbox, bufs[0], &waker);
  if (!meta) return std::nullopt;
  metas[0] = *meta;
  return Result<std::size_t>(1);
}

Result<RecvMeta> DemuxSocket::try_recv(std::span<std::uint8_t> buf) {
  auto meta = take_datagram(shared_->inbox, buf, nullptr);
  if (!meta) return fail(ErrorKind::WouldBlock, "QUIC 收件箱为空");
  return *meta;
}

// g++ 12 may destroy a non-trivial temporary inside a co_await expression
// twice, so every such argument below is a named local first.
Task<Result<void>> DemuxSocket::wait_readable() {
  std::function<bool(const Waker&)> poll = [shared = shared_](const Waker& waker) {
    return shared->inbox.with([&](Inbox& in) {
      if (!in.q.empty()) return true;
      in.waker = waker;
      return false;
    });
  };
  auto waited = co_await wait_with_notify(std::move(poll));
  co_return waited;
}

std::unique_ptr<SendQueuePoller> DemuxSocket::make_send_poller() {
  return std::make_unique<SendQueuePoller>(
      std::make_shared<SendQueuePoller::State>(SendQueuePoller::State{shared_->send_tx, shared_->send_waker}));
}

Task<Result<void>> DemuxSocket::wait_writable() {
  std::function<bool(const Waker&)> poll = [shared = shared_](const Waker& waker) {
    return poll_room(shared->send_tx, *shared->send_waker, waker);
  };
  auto waited = co_await wait_with_notify(std::move(poll));
  co_return waited;
}

std::size_t DemuxSocket::send_capacity() const { return free_places(shared_->send_tx); }

Result<SocketAddr> DemuxSocket::local_addr() const {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(shared_->recv_sock.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(Error::from_errno(errno));
  }
  return from_sockaddr(sa);
}

StunReceiver DemuxSocket::subscribe_stun() { return shared_->stun_tx.subscribe(); }

Task<Result<void>> DemuxSocket::send_to(std::vector<std::uint8_t> data, SocketAddr to) {
  auto queue = shared_->send_tx;
  Outgoing item{std::move(data), to};
  auto sent = co_await queue.send(std::move(item));
  if (!sent && sent.error().is(ErrorKind::Closed)) co_return fail(ErrorKind::Other, "发送队列已关闭");
  co_return sent;
}

std::shared_ptr<const ProbeWatch> DemuxSocket::watch_probes() {
  return std::make_shared<const ProbeWatch>(shared_->probes);
}

bool DemuxSocket::add_destination(const SocketAddr& addr) {
  SocketAddr v6 = to_mapped_v6(addr);
  const auto now = std::chrono::steady_clock::now();
  const auto reuse = shared_->timing.destination_reuse;
  return shared_->destinations.with([&](auto& used) {
    if (auto it = used.find(v6); it != used.end()) {
      const bool lapsed = now - it->second >= reuse;
      it->second = now;
      return lapsed;
    }
    if (used.size() >= kMaxDestinations) {
      std::erase_if(used, [&](const auto& e) { return now - e.second >= reuse; });
      if (used.size() >= kMaxDestinations)
        used.erase(std::min_element(used.begin(), used.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    used.emplace(v6, now);
    return true;
  });
}

InboxStats DemuxSocket::inbox_stats() const {
  return shared_->inbox.with([](const Inbox& in) { return InboxStats{in.q.size(), in.dropped, in.oversized}; });
}

const ErrorCounters& DemuxSocket::errors() const { return shared_->errors; }

std::size_t DemuxSocket::destination_count() const {
  return shared_->destinations.with([](const auto& used) { return used.size(); });
}

DemuxTestHooks& DemuxSocket::test_hooks() { return shared_->hooks; }

Result<DemuxSocketPtr> bind_demux_socket(Executor executor, const SocketAddr& listen, DemuxTiming timing) {
  if (!listen.address().is_v6()) return fail(ErrorKind::InvalidInput, "listen 必须为 IPv6 地址（双栈），如 [::]:0");

  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto close_with = [fd](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    int err = errno;
    return close_with(Error(kind_from_errno(err), std::string("关闭 IPV6_V6ONLY 失败: ") + std::strerror(err)));
  }
  sockaddr_in6 sa = to_sockaddr(listen);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return close_with(Error::from_errno(errno));
  // Coalesced receive is only an optimisation: the loop splits it again.
  enable_udp_gro(fd);
  enlarge_udp_buffers(fd);

  int send_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (send_fd < 0) return close_with(Error::from_errno(errno));

  auto shared = std::make_shared<DemuxSocket::Shared>(executor, timing);
  std::error_code ec;
  shared->recv_sock.assign(asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(send_fd);
    return close_with(Error::from_error_code(ec));
  }
  shared->send_sock.assign(asio::ip::udp::v6(), send_fd, ec);
  if (ec) {
    ::close(send_fd);
    return fail(Error::from_error_code(ec));  // fd is owned by recv_sock now
  }

  auto recv = spawn(executor, recv_loop(shared));
  auto send = spawn(executor, send_loop(shared));
  return std::make_shared<DemuxSocket>(std::move(shared), std::move(recv), std::move(send));
}

}  // namespace linkrill::demux
