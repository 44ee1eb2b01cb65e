/*
 * Runs coroutine tasks on an asio context served by its own threads, and gives those tasks ways to
 * wait for one another. Notify is the base: it keeps each waiter's completion handler in shared
 * state under a mutex, and whichever of a notifier, a cancellation or the destructor removes the
 * handler resumes the task, by a post to the task's executor. AsyncMutex sleeps on a Notify until
 * a release, then tries for the lock again. A wait that is cancelled returns an Error of kind
 * Cancelled.
 */
#include "net/common/async.hpp"

#include <algorithm>

namespace linkrill {

Error cancelled_error() { return Error(ErrorKind::Cancelled, "cancelled"); }

namespace {
unsigned runtime_threads(unsigned asked) {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that.
  return asked != 0 ? asked : std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

// A hint of 1 is asio's word for "one thread runs this context"; it is given
// only when that holds.
Runtime::Runtime(unsigned threads)
    : io_(runtime_threads(threads) == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT), work_(asio::make_work_guard(io_)) {
  threads = runtime_threads(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

// stop() makes run() return without draining queued handlers, so suspended tasks do not finish. A
// second call finds no threads left to join, so the destructor may follow an explicit shutdown.
void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

// Blocks the calling thread until the task ends and rethrows what it threw. Called from the only
// thread of a one-thread runtime, it would wait for itself.
void Runtime::block_on(Task<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(io_), std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  fut.get();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {

void PoolJobs::begin() {
  std::lock_guard lk(mu_);
  ++running_;
}

void PoolJobs::end() {
  // Notified under the lock: the context's shutdown cannot return (and free
  // this service) before the notification is done.
  std::lock_guard lk(mu_);
  if (--running_ == 0) idle_.notify_all();
}

// Asio calls this while destroying the context; waiting here keeps the context alive until each
// begun job has called end().
void PoolJobs::shutdown() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return running_ == 0; });
}

PoolJobs& pool_jobs(const Executor& ex) {
  return asio::use_service<PoolJobs>(asio::query(ex, asio::execution::context));
}

}  // namespace detail

Task<Result<void>> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(use_tuple);
  if (ec) co_return std::unexpected(cancelled_error());
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// Notify

struct Notify::State {
  struct Waiter {
    std::function<void(std::error_code)> complete;  // posts the resumption
  };
  std::mutex mutex;
  // Holds at most one wake-up: three notify_one() calls with nobody waiting let a single wait()
  // through.
  bool permit = false;
  // Counts notify_all() calls, so wait_since() can tell that one came after the caller read it.
  uint64_t epoch = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, Waiter> waiters;  // in arrival order
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  // Nobody can notify a destroyed Notify: release whoever still waits.
  std::map<uint64_t, State::Waiter> waiters;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    waiters.swap(state_->waiters);
  }
  for (auto& [id, w] : waiters) w.complete(asio::error::operation_aborted);
}

// The oldest waiter has the lowest id, hence begin(). It is completed outside the lock.
void Notify::notify_one() {
  std::optional<State::Waiter> w;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    if (state_->waiters.empty()) {
      state_->permit = true;
      return;
    }
    auto it = state_->waiters.begin();
    w.emplace(std::move(it->second));
    state_->waiters.erase(it);
  }
  w->complete(std::error_code());
}

// Leaves no permit: a later wait() sleeps, while wait_since() with an older epoch returns at once.
void Notify::notify_all() {
  std::map<uint64_t, State::Waiter> waiters;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->epoch++;
    waiters.swap(state_->waiters);
  }
  for (auto& [id, w] : waiters) w.complete(std::error_code());
}

uint64_t Notify::epoch() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->epoch;
}

Task<Result<void>> Notify::wait() { return wait_impl(std::nullopt); }
Task<Result<void>> Notify::wait_since(uint64_t epoch) { return wait_impl(epoch); }

namespace {

// Type-erases an Asio completion handler into a copyable function that posts
// the handler to its own executor (the waiting task's strand).
template <class Handler>
std::function<void(std::error_code)> poster(Handler&& handler) {
  // std::function needs a copyable target, and the handler may be move-only, so it is shared.
  auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  return [shared](std::error_code ec) {
    auto ex = asio::get_associated_executor(*shared);
    asio::post(ex, [shared, ec]() {
      // Cleared on the waiter's own executor, not the notifier's thread, and before the handler
      // runs, so the old cancel handler cannot outlast this wait.
      auto slot = asio::get_associated_cancellation_slot(*shared);
      if (slot.is_connected()) slot.clear();
      std::move (*shared)(ec);
    });
  };
}

}  // namespace

// The readiness check and the enqueueing share one lock, so no notification falls between them.
// Only wait() consumes the permit.
Task<Result<void>> Notify::wait_impl(std::optional<uint64_t> since) {
  std::shared_ptr<State> state = state_;
  auto initiate = [state, since](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock<std::mutex> lock(state->mutex);
    bool ready = since ? state->epoch != *since : std::exchange(state->permit, false);
    if (ready) {
      lock.unlock();
      poster(std::move(handler))(std::error_code());
      return;
    }
    uint64_t id = state->next_id++;
    state->waiters.emplace(id, State::Waiter{poster(std::move(handler))});
    // The cancel handler is in place before any notifier can see the waiter.
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      // Erasing the waiter under the lock decides the race with a notifier: one side gets the
      // handler, which may run only once.
      slot.assign([weak, id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::optional<State::Waiter> w;
        {
          std::lock_guard<std::mutex> g(s->mutex);
          auto it = s->waiters.find(id);
          if (it == s->waiters.end()) return;  // already woken
          w.emplace(std::move(it->second));
          s->waiters.erase(it);
        }
        w->complete(asio::error::operation_aborted);
      });
    }
    lock.unlock();
  };
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(std::error_code)>(initiate, use_tuple);
  if (ec) co_return std::unexpected(cancelled_error());
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// AsyncMutex

void AsyncMutex::Guard::release() {
  if (!m_) return;
  {
    std::lock_guard<std::mutex> g(m_->mutex_);
    // Must precede the notification, or the woken task could find the lock still held and sleep
    // again.
    m_->locked_ = false;
  }
  m_->released_.notify_one();
  m_ = nullptr;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> g(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

// A wake-up is only a hint, so the loop retries. An uncontended release leaves a permit, which a
// later contended lock() spends on one extra round; a newcomer may also take the lock first.
Task<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  for (;;) {
    if (auto g = try_lock()) co_return std::move(*g);
    auto r = co_await released_.wait();
    if (!r) {
      // Pass on a wake-up we may have consumed, so no other waiter is stranded.
      released_.notify_one();
      co_return std::unexpected(r.error());
    }
  }
}

}  // namespace linkrill
