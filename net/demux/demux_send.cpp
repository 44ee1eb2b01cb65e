// The send side of the demultiplexed socket: one bounded queue that QUIC,
// STUN and punching traffic share, drained by the send loop, and QUIC's
// batches sent past it while it is empty; the waker slot of the writers
// that wait for room.
#include <spdlog/fmt/fmt.h>

#include "net/demux/demux_shared.hpp"

namespace linkrill::demux {

using namespace detail;

namespace detail {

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
  return run.resume(
      s.send_sock.native_handle(), s.gso,
      [&s](int err, std::size_t count) {
        s.errors.send.fetch_add(count, std::memory_order_relaxed);
        s.send_warning.warn("UDP 发包错误（已计数；入队不代表送达）", err);
      },
      [&s](const OutView& d) {
        std::lock_guard lk(s.too_large_mu);
        if (s.too_large) s.too_large(*d.to, d.data.size());
      });
}

}  // namespace detail

namespace {

constexpr std::size_t kSendBatch = 128;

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

Result<void> queue_now(BoundedQueue<Outgoing>& q, std::vector<std::uint8_t> data, const SocketAddr& to) {
  switch (q.try_send(Outgoing{std::move(data), to})) {
    case Offer::Ok: return {};
    case Offer::Full: return fail(ErrorKind::WouldBlock, "发送队列已满（背压）");
    case Offer::Closed: break;
  }
  return fail(ErrorKind::Other, "发送队列已关闭");
}

}  // namespace

Task<void> detail::send_loop(std::shared_ptr<DemuxSocket::Shared> s) {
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

SendQueuePoller::SendQueuePoller(std::shared_ptr<State> state) : state_(std::move(state)) {}
SendQueuePoller::~SendQueuePoller() = default;

std::string SendQueuePoller::describe() const {
  return fmt::format("SendQueuePoller(cap={})", free_places(state_->queue));
}

bool SendQueuePoller::poll_writable(const Waker& waker) { return poll_room(state_->queue, *state_->waker, waker); }

bool SendQueuePoller::is_closed() const { return state_->queue.is_closed(); }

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

void DemuxSocket::on_too_large(std::function<void(const SocketAddr&, std::size_t)> handler) {
  std::lock_guard lk(shared_->too_large_mu);
  shared_->too_large = std::move(handler);
}

std::unique_ptr<SendQueuePoller> DemuxSocket::make_send_poller() {
  return std::make_unique<SendQueuePoller>(
      std::make_shared<SendQueuePoller::State>(SendQueuePoller::State{shared_->send_tx, shared_->send_waker}));
}

// As in demux_recv.cpp, every non-trivial argument inside a co_await
// expression is a named local first (g++ 12 may destroy a temporary twice).
Task<Result<void>> DemuxSocket::wait_writable() {
  std::function<bool(const Waker&)> poll = [shared = shared_](const Waker& waker) {
    return poll_room(shared->send_tx, *shared->send_waker, waker);
  };
  auto waited = co_await wait_with_notify(std::move(poll));
  co_return waited;
}

std::size_t DemuxSocket::send_capacity() const { return free_places(shared_->send_tx); }

Task<Result<void>> DemuxSocket::send_to(std::vector<std::uint8_t> data, SocketAddr to) {
  auto queue = shared_->send_tx;
  Outgoing item{std::move(data), to};
  auto sent = co_await queue.send(std::move(item));
  if (!sent && sent.error().is(ErrorKind::Closed)) co_return fail(ErrorKind::Other, "发送队列已关闭");
  co_return sent;
}

}  // namespace linkrill::demux
