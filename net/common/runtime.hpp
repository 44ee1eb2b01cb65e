// The multi-threaded runtime, and the pool for blocking work with the ways
// to hand work to it and come back.
#pragma once

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "net/common/task.hpp"

namespace linkrill {

// The scheduler: one io_context run by a pool of threads, or by one thread.
// On one thread the context is told so: a handler posted from a handler then
// waits in that thread's own queue instead of waking another thread (with
// several threads every post wakes a sleeping one, and a handler that leaves
// more queued wakes one more; for short handlers those wake-ups cost more
// than the handlers).
class Runtime {
 public:
  // threads == 0 picks the number of cores (at least 2). The programs run
  // their network work on one thread: the QUIC endpoint already takes its
  // packets one at a time on its strand, and file work goes to the pool.
  explicit Runtime(unsigned threads = 1);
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

// One job counted in its caller's context while it lives.
struct PoolJobCount {
  PoolJobs* jobs;
  explicit PoolJobCount(PoolJobs& j) : jobs(&j) { jobs->begin(); }
  PoolJobCount(PoolJobCount&& o) noexcept : jobs(std::exchange(o.jobs, nullptr)) {}
  ~PoolJobCount() {
    if (jobs) jobs->end();
  }
};

// One job of post_to_pool. Its count ends last, once nothing of the job can
// touch the caller's context any more, also when a stopped pool drops it.
template <class Work, class Resume>
struct PoolJob {
  using Count = PoolJobCount;
  Count count;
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

// Like spawn_blocking, but the caller may stop waiting: when the awaiting
// operation is cancelled (it lost a race against a cancel, say), the caller
// resumes at once with the Cancelled failure, and the job runs on by itself,
// its result dropped. A disk that hangs then holds a pool thread, never the
// caller. The job owns `fn`, so whatever `fn` touches must be owned by it
// too: the caller's frame may be gone when it ends. `fn` returns a Result;
// it is taken by value, so the task may be started after the call's line.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking_detachable(F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<F>(std::move(fn));
  auto out = std::make_shared<detail::PoolOutcome<R>>();
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [job, out, ex](auto handler) {
    using H = decltype(handler);
    // Whichever comes first, the job's end or the cancellation, takes the
    // handler and resumes the caller; the other finds nothing to do and
    // touches nothing of the caller's context.
    struct Wait {
      std::mutex mu;
      std::optional<H> handler;
      std::optional<Executor> back;
      detail::PoolJobs* jobs = nullptr;
      void resume(bool abandoned) {
        std::optional<H> h;
        std::optional<Executor> to;
        {
          std::lock_guard g(mu);
          if (!handler) return;
          h.emplace(std::move(*handler));
          handler.reset();
          to.emplace(std::move(*back));
          back.reset();
        }
        asio::post(*to, [h = std::move(*h), abandoned]() mutable { std::move(h)(abandoned); });
        to.reset();
        jobs->end();
      }
    };
    auto w = std::make_shared<Wait>();
    w->jobs = &detail::pool_jobs(ex);
    w->jobs->begin();
    w->back.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([w](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) w->resume(true);
      });
    }
    asio::post(blocking_pool(), [job, out, w] {
      try {
        out->value.emplace((*job)());
      } catch (...) {
        out->error = std::current_exception();
      }
      w->resume(false);
    });
  };
  const bool abandoned =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiate), asio::use_awaitable);
  if (abandoned) co_return R(std::unexpected(cancelled_error()));
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(*out->value);
}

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
