// The asynchronous toolkit: the multi-threaded runtime, tasks with abort and
// join, and the channels and synchronisation primitives that tasks share.
//
// Every task runs on a strand of its own, so a task's timers, cancellation and
// completions never race each other even though the runtime has many threads.
// Waits report cancellation as an Error of kind Cancelled instead of throwing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "net/common/error.hpp"

namespace linkrill {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Completion token that turns an Asio operation's error into a value:
// `auto [ec, n] = co_await sock.async_receive(buf, use_tuple);`
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Error cancelled_error();

// ---------------------------------------------------------------------------
// Runtime

// The multi-threaded scheduler: one io_context run by a pool of threads.
class Runtime {
 public:
  // threads == 0 picks the number of cores (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // Stops the scheduler and joins its threads; pending tasks are destroyed.
  void shutdown();

  // Runs a task to its end from a thread outside the runtime.
  template <class T>
  T block_on(Task<T> task);
  void block_on(Task<void> task);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work (file system, name resolution,
// whole-file hashing), so that network threads never block.
asio::thread_pool& blocking_pool();

namespace detail {

// Counts the pool jobs that will still post back into one execution context.
// The context, when destroyed, waits for them first: a job that outlives its
// runtime must not post into a freed scheduler.
class PoolJobs final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolJobs(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void begin();
  void end();

 private:
  void shutdown() override;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

PoolJobs& pool_jobs(const Executor& ex);

template <class R>
struct PoolOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct PoolOutcome<void> {
  std::exception_ptr error;
};

// One job of post_to_pool. Its count ends last, once nothing of the job can
// touch the caller's context any more, also when a stopped pool drops it.
template <class Work, class Resume>
struct PoolJob {
  struct Count {
    PoolJobs* jobs;
    explicit Count(PoolJobs& j) : jobs(&j) { jobs->begin(); }
    Count(Count&& o) noexcept : jobs(std::exchange(o.jobs, nullptr)) {}
    ~Count() {
      if (jobs) jobs->end();
    }
  } count;
  std::optional<Executor> back;
  Work work;
  Resume resume;

  void operator()() {
    work();
    asio::post(*back, std::move(resume));
    back.reset();
  }
};

}  // namespace detail

// Runs `work` on `pool`, then `resume` on `ex`, holding work on `ex` meanwhile.
// `work` must not throw.
template <class Work, class Resume>
void post_to_pool(asio::thread_pool& pool, const Executor& ex, Work work, Resume resume) {
  using Job = detail::PoolJob<Work, Resume>;
  asio::post(pool, Job{typename Job::Count(detail::pool_jobs(ex)),
                       asio::prefer(ex, asio::execution::outstanding_work.tracked), std::move(work),
                       std::move(resume)});
}

// Runs `fn()` on `pool` and resumes the caller on its own executor with the
// result, or the exception `fn` threw. `fn` lives in the caller's frame, which
// the pending handler keeps alive until the job has run.
template <class R, class Fn>
Task<R> run_on_pool(asio::thread_pool& pool, Fn& fn) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<detail::PoolOutcome<R>>();
  auto initiate = [&pool, &fn, out, ex](auto handler) {
    auto work = [&fn, out] {
      try {
        if constexpr (std::is_void_v<R>) fn();
        else out->value.emplace(fn());
      } catch (...) {
        out->error = std::current_exception();
      }
    };
    post_to_pool(pool, ex, std::move(work), std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
// The callable lives on the heap and the coroutines see only a pointer to it:
// g++ 12 destroys callables captured into coroutine temporaries twice.
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& fn) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto holder = std::make_unique<Fn>(std::forward<F>(fn));
  co_return co_await run_on_pool<R>(blocking_pool(), *holder);
}

// Waits for `d`; Cancelled when the wait is cancelled.
Task<Result<void>> sleep_for(std::chrono::nanoseconds d);

// ---------------------------------------------------------------------------
// Notify: wake-ups without loss.
//
// notify_one() wakes one waiter or, when none waits, stores one permit that
// the next wait() consumes. notify_all() wakes every waiter and advances the
// epoch; wait_since(e) returns at once when notify_all() ran after epoch() was
// read as e. Reading epoch() before checking a condition and then calling
// wait_since() therefore cannot miss a notify_all() that lands in between.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_all();
  uint64_t epoch() const;
  Task<Result<void>> wait();
  Task<Result<void>> wait_since(uint64_t epoch);

 private:
  struct State;
  Task<Result<void>> wait_impl(std::optional<uint64_t> since);
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Locked<T>: a value behind a short lock. The function given to with() is a
// plain function, so the lock is never held across a co_await.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// ---------------------------------------------------------------------------
// Tasks

namespace detail {
// Awaits a task and turns an escaping exception into an Error.
template <class T>
Task<Result<T>> run_catching(Task<Result<T>> task) {
  try {
    co_return co_await std::move(task);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return std::unexpected(cancelled_error());
    co_return std::unexpected(Error::from_error_code(e.code(), "task failed"));
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Other, std::string("task failed: ") + e.what());
  }
}
inline Task<Result<void>> as_result(Task<void> task) {
  co_await std::move(task);
  co_return Result<void>{};
}
}  // namespace detail

template <class T>
class TaskHandle;

template <class T>
TaskHandle<T> spawn(Executor ex, Task<Result<T>> task);
TaskHandle<void> spawn(Executor ex, Task<void> task);

// A spawned task. abort() asks it to stop at its next wait; join() waits for
// its result. Dropping the handle detaches the task (see ScopedTask).
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const {
    if (!state_) return;
    asio::post(state_->strand, [s = state_] {
      if (!s->finished) s->signal.emit(asio::cancellation_type::all);
    });
  }
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->result.has_value();
  }
  bool valid() const { return state_ != nullptr; }

  // The task's result; a task aborted before it produced one reports Cancelled.
  Task<Result<T>> join() const {
    if (!state_) co_return std::unexpected(Error(ErrorKind::InvalidInput, "no task"));
    for (;;) {
      uint64_t epoch = state_->done.epoch();
      {
        std::lock_guard<std::mutex> g(state_->mutex);
        if (state_->result) co_return *state_->result;
      }
      LR_CO_TRY(co_await state_->done.wait_since(epoch));
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Result<T>> result;
    Notify done;
    asio::cancellation_signal signal;
    asio::strand<Executor> strand;
    bool finished = false;  // touched on the strand only
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  };
  std::shared_ptr<State> state_;

  template <class U>
  friend TaskHandle<U> spawn(Executor ex, Task<Result<U>> task);
};

template <class T>
TaskHandle<T> spawn(Executor ex, Task<Result<T>> task) {
  TaskHandle<T> handle;
  auto state = std::make_shared<typename TaskHandle<T>::State>(std::move(ex));
  handle.state_ = state;
  auto body = [](std::shared_ptr<typename TaskHandle<T>::State> s, Task<Result<T>> t) -> Task<void> {
    Result<T> r = co_await detail::run_catching(std::move(t));
    s->finished = true;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      s->result.emplace(std::move(r));
    }
    s->done.notify_all();
  };
  asio::co_spawn(state->strand, body(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              asio::bind_executor(state->strand, [state](std::exception_ptr) {
                                                // body catches everything; a destroyed runtime lands here
                                                std::lock_guard<std::mutex> g(state->mutex);
                                                if (!state->result) state->result.emplace(std::unexpected(cancelled_error()));
                                              })));
  return handle;
}

inline TaskHandle<void> spawn(Executor ex, Task<void> task) {
  return spawn<void>(std::move(ex), detail::as_result(std::move(task)));
}

// A task that is aborted when its owner drops it.
template <class T>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle<T> h) : handle_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      handle_.abort();
      handle_ = std::move(o.handle_);
      o.handle_ = TaskHandle<T>();
    }
    return *this;
  }
  ~ScopedTask() { handle_.abort(); }
  const TaskHandle<T>& handle() const { return handle_; }
  void abort() const { handle_.abort(); }
  Task<Result<T>> join() const { return handle_.join(); }

 private:
  TaskHandle<T> handle_;
};

// A set of tasks whose results are collected as they finish. Destroying the
// set aborts every task still running.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Task<Result<T>> task) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      id = state_->next_id++;
      state_->live.emplace(id, TaskHandle<T>());
    }
    auto body = [](std::shared_ptr<State> s, uint64_t id, Task<Result<T>> t) -> Task<Result<T>> {
      Result<T> r = co_await detail::run_catching(std::move(t));
      {
        std::lock_guard<std::mutex> g(s->mutex);
        s->live.erase(id);
        s->done.push_back(r);
      }
      s->notify.notify_all();
      co_return r;
    };
    auto handle = linkrill::spawn<T>(ex_, body(state_, id, std::move(task)));
    std::lock_guard<std::mutex> g(state_->mutex);
    auto it = state_->live.find(id);
    if (it != state_->live.end()) it->second = std::move(handle);
  }

  // Tasks spawned and not yet finished.
  size_t live() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->live.size();
  }
  // Tasks spawned whose results join_next() has not yet returned.
  size_t size() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->live.size() + state_->done.size();
  }
  bool empty() const { return size() == 0; }

  // The next finished task's result; nullopt when the set holds no task.
  Task<Result<std::optional<Result<T>>>> join_next() {
    for (;;) {
      uint64_t epoch = state_->notify.epoch();
      {
        std::lock_guard<std::mutex> g(state_->mutex);
        if (!state_->done.empty()) {
          Result<T> r = std::move(state_->done.front());
          state_->done.pop_front();
          co_return std::optional<Result<T>>(std::move(r));
        }
        if (state_->live.empty()) co_return std::optional<Result<T>>();
      }
      LR_CO_TRY(co_await state_->notify.wait_since(epoch));
    }
  }

  void abort_all() {
    std::vector<TaskHandle<T>> handles;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      for (auto& [id, h] : state_->live) handles.push_back(h);
    }
    for (auto& h : handles) h.abort();
  }

  // Aborts every task and waits until all have ended; results are discarded.
  Task<void> shutdown() {
    abort_all();
    for (;;) {
      uint64_t epoch = state_->notify.epoch();
      {
        std::lock_guard<std::mutex> g(state_->mutex);
        state_->done.clear();
        if (state_->live.empty()) co_return;
      }
      // Reset so that our own cancellation does not skip the wait for the others.
      co_await asio::this_coro::reset_cancellation_state();
      auto r = co_await state_->notify.wait_since(epoch);
      (void)r;
    }
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<uint64_t, TaskHandle<T>> live;
    std::deque<Result<T>> done;
    uint64_t next_id = 0;
    Notify notify;
  };
  Executor ex_;
  std::shared_ptr<State> state_;
};

// Races `op` against a timer of `d`; the loser is cancelled and awaited, so
// the operation's clean-up has run when this returns. On expiry the result is
// `on_timeout`; when the caller is cancelled first it is Cancelled.
template <class T>
Task<Result<T>> with_timeout(std::chrono::nanoseconds d, Task<Result<T>> op, Error on_timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Wrapped in optional: the race needs default-constructible results.
  auto wrapped = [](Task<Result<T>> t) -> Task<std::optional<Result<T>>> {
    co_return std::optional<Result<T>>(co_await detail::run_catching(std::move(t)));
  };
  auto r = co_await (wrapped(std::move(op)) || timer.async_wait(use_tuple));
  if (r.index() == 0) {
    auto& out = std::get<0>(r);
    if (out) co_return std::move(*out);
    co_return std::unexpected(cancelled_error());
  }
  // A timer that was cancelled (the caller was aborted) did not expire.
  if (std::get<0>(std::get<1>(r))) co_return std::unexpected(cancelled_error());
  co_return std::unexpected(std::move(on_timeout));
}

// ---------------------------------------------------------------------------
// BoundedQueue<T>: many senders, many receivers, a fixed capacity. try_send
// never waits and says Full or Closed; after close() receivers still get
// every queued item before they see the end. Copies share one queue.
enum class Offer { Ok, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  // Moves from `item` only when it returns Ok.
  Offer try_send(T&& item) {
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      if (s_->closed) return Offer::Closed;
      if (s_->items.size() >= s_->capacity) return Offer::Full;
      s_->items.push_back(std::move(item));
    }
    s_->readable.notify_all();
    return Offer::Ok;
  }
  Offer try_send(const T& item) {
    T copy = item;
    return try_send(std::move(copy));
  }

  // Waits for room; Closed error once the queue is closed.
  Task<Result<void>> send(T item) {
    for (;;) {
      uint64_t epoch = s_->writable.epoch();
      switch (try_send(std::move(item))) {
        case Offer::Ok: co_return Result<void>{};
        case Offer::Closed: co_return fail(ErrorKind::Closed, "queue closed");
        case Offer::Full: break;
      }
      LR_CO_TRY(co_await s_->writable.wait_since(epoch));
    }
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writable.notify_all();
    return out;
  }

  // Moves up to `max` items into `out` under one lock; how many it moved.
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      while (n < max && !s_->items.empty()) {
        out.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
        ++n;
      }
    }
    if (n > 0) s_->writable.notify_all();
    return n;
  }

  // Waits until an item is queued (true) or the queue is closed and drained
  // (false); takes nothing.
  Task<Result<bool>> wait_nonempty() {
    for (;;) {
      uint64_t epoch = s_->readable.epoch();
      {
        std::lock_guard<std::mutex> g(s_->mutex);
        if (!s_->items.empty()) co_return true;
        if (s_->closed) co_return false;
      }
      LR_CO_TRY(co_await s_->readable.wait_since(epoch));
    }
  }

  // The next item; nullopt once the queue is closed and drained.
  Task<Result<std::optional<T>>> recv() {
    for (;;) {
      uint64_t epoch = s_->readable.epoch();
      if (auto item = try_recv()) co_return std::move(item);
      {
        std::lock_guard<std::mutex> g(s_->mutex);
        if (s_->closed && s_->items.empty()) co_return std::optional<T>();
      }
      LR_CO_TRY(co_await s_->readable.wait_since(epoch));
    }
  }

  void close() {
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      s_->closed = true;
    }
    s_->readable.notify_all();
    s_->writable.notify_all();
  }
  bool is_closed() const {
    std::lock_guard<std::mutex> g(s_->mutex);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(s_->mutex);
    return s_->items.size();
  }
  size_t capacity() const { return s_->capacity; }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    mutable std::mutex mutex;
    std::deque<T> items;
    size_t capacity;
    bool closed = false;
    Notify readable;
    Notify writable;
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Broadcast<T>: every receiver sees every value sent after it subscribed, as
// long as it keeps up; a receiver that falls more than `capacity` values
// behind gets one Lagged error (lagged() tells how many it missed) and goes on
// from the oldest value still kept.
template <class T>
class BroadcastReceiver;

template <class T>
class Broadcast {
 public:
  explicit Broadcast(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  // Returns how many receivers the value was offered to; with none, the
  // value is dropped.
  size_t send(T value) {
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      if (s_->closed || s_->receivers == 0) return 0;
      s_->ring.push_back(std::move(value));
      s_->next_seq++;
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        s_->front_seq++;
      }
    }
    s_->notify.notify_all();
    std::lock_guard<std::mutex> g(s_->mutex);
    return s_->receivers;
  }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }
  size_t receiver_count() const {
    std::lock_guard<std::mutex> g(s_->mutex);
    return s_->receivers;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      s_->closed = true;
    }
    s_->notify.notify_all();
  }

 private:
  friend class BroadcastReceiver<T>;
  struct State {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    mutable std::mutex mutex;
    std::deque<T> ring;
    uint64_t front_seq = 0;  // sequence number of ring.front()
    uint64_t next_seq = 0;
    size_t capacity;
    size_t receivers = 0;
    bool closed = false;
    Notify notify;
  };
  std::shared_ptr<State> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o) : BroadcastReceiver(o.s_) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), cursor_(o.cursor_), lagged_(o.lagged_) {}
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->receivers--;
  }

  // A value, or Lagged, or Closed once closed and drained; none of them waits.
  std::optional<Result<T>> try_recv() {
    std::lock_guard<std::mutex> g(s_->mutex);
    if (cursor_ < s_->front_seq) {
      lagged_ = s_->front_seq - cursor_;
      cursor_ = s_->front_seq;
      return Result<T>(std::unexpected(Error(ErrorKind::Lagged, "lagged by " + std::to_string(lagged_))));
    }
    if (cursor_ < s_->next_seq) {
      T value = s_->ring[static_cast<size_t>(cursor_ - s_->front_seq)];
      cursor_++;
      return Result<T>(std::move(value));
    }
    if (s_->closed) return Result<T>(std::unexpected(Error(ErrorKind::Closed, "channel closed")));
    return std::nullopt;
  }

  Task<Result<T>> recv() {
    for (;;) {
      uint64_t epoch = s_->notify.epoch();
      if (auto r = try_recv()) co_return std::move(*r);
      LR_CO_TRY(co_await s_->notify.wait_since(epoch));
    }
  }
  // How many values the last Lagged error skipped.
  uint64_t lagged() const { return lagged_; }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<typename Broadcast<T>::State> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->receivers++;
    cursor_ = s_->next_seq;
  }
  std::shared_ptr<typename Broadcast<T>::State> s_;
  uint64_t cursor_ = 0;
  uint64_t lagged_ = 0;
};

// ---------------------------------------------------------------------------
// One-shot: one value from one sender to one receiver. A sender dropped
// without sending ends the receiver's wait with a Closed error.
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notify notify;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      if (s_->receiver_gone || s_->value) return false;
      s_->value.emplace(std::move(value));
    }
    s_->notify.notify_all();
    return true;
  }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> g(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  void drop() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> g(s_->mutex);
      s_->sender_gone = true;
    }
    s_->notify.notify_all();
    s_.reset();
  }
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->receiver_gone = true;
  }

  // nullopt while nothing happened yet; a value; or Closed.
  std::optional<Result<T>> try_recv() {
    if (!s_) return Result<T>(std::unexpected(Error(ErrorKind::Closed, "sender dropped")));
    std::lock_guard<std::mutex> g(s_->mutex);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      s_->sender_gone = true;  // the one value is taken
      return Result<T>(std::move(v));
    }
    if (s_->sender_gone) return Result<T>(std::unexpected(Error(ErrorKind::Closed, "sender dropped")));
    return std::nullopt;
  }
  Task<Result<T>> recv() {
    for (;;) {
      if (!s_) co_return fail(ErrorKind::Closed, "sender dropped");
      uint64_t epoch = s_->notify.epoch();
      if (auto r = try_recv()) co_return std::move(*r);
      LR_CO_TRY(co_await s_->notify.wait_since(epoch));
    }
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  OneShotSender<T> tx;
  OneShotReceiver<T> rx;
  tx.s_ = s;
  rx.s_ = s;
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------
// AsyncMutex: a lock that may be held across co_await; waiters queue.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();
    bool owns() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  std::optional<Guard> try_lock();
  Task<Result<Guard>> lock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  Notify released_;
};

// ---------------------------------------------------------------------------

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<std::optional<T>> done;
  auto fut = done.get_future();
  auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  asio::co_spawn(asio::make_strand(io_), wrap(std::move(task)),
                 [&done](std::exception_ptr e, std::optional<T> v) {
                   if (e) done.set_exception(e);
                   else done.set_value(std::move(v));
                 });
  return std::move(*fut.get());
}

}  // namespace linkrill
