// Lanes: threads for blocking calls that several peers share, where a call
// may hang for as long as the file system under it does (a network mount
// that stopped answering). Each job names its peer and its path; the jobs of
// one peer, and those on one path, hold at most a share of the threads, so
// whatever hangs never takes the threads the others need. A job still
// running past its deadline counts as stuck: a fresh thread takes its place,
// up to a hard cap, and the stuck one ends when its call finally returns.
// Threads above the base retire once idle. Handing a job over never blocks:
// a job past its peer's or its path's share, or that finds every thread of a
// full lane stuck, is refused at once, and a job that waited past its
// deadline without starting is dropped with a time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "net/common/error.hpp"
#include "net/common/runtime.hpp"
#include "net/common/task.hpp"

namespace linkrill {

// The texts of a lane's refusals; its owner words them for its peers.
struct LaneTexts {
  std::string_view peer_full = "lane: the peer's share of jobs is used up";    // WouldBlock
  std::string_view path_full = "lane: the path's share of jobs is used up";    // WouldBlock
  std::string_view lane_full = "lane: too many jobs";                          // WouldBlock
  std::string_view jammed = "lane: every thread is stuck";                     // WouldBlock
  std::string_view expired = "lane: the job waited past its deadline";         // TimedOut
  std::string_view closed = "lane closed";                                     // Cancelled
};

struct LaneLimits {
  std::size_t threads = 4;       // kept ready, stuck ones not counted
  std::size_t max_threads = 16;  // the hard cap, stuck ones counted
  // Threads that the running jobs of one peer, or on one path, may hold.
  std::size_t peer_running = 2;
  std::size_t path_running = 2;
  // Jobs waiting or running: in all, of one peer, on one path, and of one
  // peer on one path.
  std::size_t jobs = 1024;
  std::size_t peer_jobs = 64;
  std::size_t path_jobs = 32;
  std::size_t peer_path_jobs = 8;
  // From the hand-over: a job not started by then is dropped, one still
  // running is stuck.
  std::chrono::nanoseconds deadline = std::chrono::seconds(30);
  // How long a thread above the base stays idle before it ends.
  std::chrono::nanoseconds idle_linger = std::chrono::seconds(5);
  LaneTexts texts;
};

struct LaneJob {
  std::string peer;
  std::string path;  // empty: counted under no path
  // A later job of a piece of work that was already let in (the next piece
  // of a transfer) is not refused; clean-up that must happen also never
  // expires. Both still wait for their share of the threads.
  bool checked = true;
  bool expires = true;

  LaneJob later() const { return LaneJob{peer, path, false, true}; }
  LaneJob cleanup() const { return LaneJob{peer, path, false, false}; }
};

struct LaneStats {
  std::size_t threads = 0;
  std::size_t stuck = 0;
  std::size_t running = 0;
  std::size_t waiting = 0;
};

class Lane {
 public:
  using Id = std::uint64_t;
  using Run = std::move_only_function<void(std::stop_token)>;
  using Drop = std::move_only_function<void(Error)>;

  explicit Lane(LaneLimits limits);
  // Drops the waiting jobs (closed) and waits for every thread to end.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Takes the job, or refuses it; never waits. A job taken ends exactly
  // once: `run` on a lane thread (it must not throw), or `drop` with the
  // reason it never ran (its deadline, its withdrawal, the lane's end).
  Result<Id> submit(const LaneJob& job, Run run, Drop drop);
  // A waiting job is dropped (Cancelled); a running one is asked to stop.
  void withdraw(Id id);

  LaneStats stats() const;
  const LaneLimits& limits() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

template <class Fn>
using LaneReturn = typename std::conditional_t<std::is_invocable_v<Fn&, std::stop_token>,
                                               std::invoke_result<Fn&, std::stop_token>,
                                               std::invoke_result<Fn&>>::type;

template <class R>
struct LaneOutcome {
  std::optional<R> value;
  std::exception_ptr error;
  std::optional<Error> refused;
};
template <>
struct LaneOutcome<void> {
  std::exception_ptr error;
  std::optional<Error> refused;
};

// The waiting caller, resumed once on its own executor: by the job's end,
// by its drop, or by a refusal. Its count ends only once neither the lane
// nor the job holds it.
template <class Handler>
struct LaneResume {
  LaneResume(Handler h, const Executor& ex)
      : count(pool_jobs(ex)), back(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}
  void operator()() {
    asio::post(*back, [h = std::move(*handler)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)();
    });
    back.reset();
  }
  PoolJobCount count;
  std::optional<Executor> back;
  std::optional<Handler> handler;
};

}  // namespace detail

// Runs `fn` (given a stop token when it takes one) as `job` on `lane` and
// resumes the caller on its own executor with what it returned, or with why
// it never ran. Cancelling the caller withdraws a waiting job; a running one
// sees its stop token, and the caller resumes once it has returned, so `fn`
// may refer to the caller's frame.
template <class F>
Task<Result<detail::LaneReturn<std::decay_t<F>>>> run_in_lane(Lane& lane, const LaneJob& job, F&& fn) {
  using Fn = std::decay_t<F>;
  using R = detail::LaneReturn<Fn>;
  // On the heap, and only a pointer in the closures: g++ 12 destroys
  // callables captured into coroutine temporaries twice.
  auto holder = std::make_unique<Fn>(std::forward<F>(fn));
  Fn* call = holder.get();
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<detail::LaneOutcome<R>>();
  auto initiate = [&lane, &job, call, out, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resume = std::make_shared<detail::LaneResume<decltype(handler)>>(std::move(handler), ex);
    Lane::Run run = [call, out, resume](std::stop_token stop) {
      try {
        if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
          if constexpr (std::is_void_v<R>) (*call)(stop);
          else out->value.emplace((*call)(stop));
        } else {
          if constexpr (std::is_void_v<R>) (*call)();
          else out->value.emplace((*call)());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      (*resume)();
    };
    Lane::Drop drop = [out, resume](Error why) {
      out->refused.emplace(std::move(why));
      (*resume)();
    };
    auto id = lane.submit(job, std::move(run), std::move(drop));
    if (!id) {
      out->refused.emplace(std::move(id).error());
      (*resume)();
      return;
    }
    if (slot.is_connected()) slot.assign([&lane, id = *id](asio::cancellation_type) { lane.withdraw(id); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
  if (out->refused) co_return std::unexpected(std::move(*out->refused));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (std::is_void_v<R>) {
    co_return Result<void>{};
  } else {
    co_return Result<R>(std::in_place, std::move(*out->value));
  }
}

}  // namespace linkrill
