// Spawned tasks: a handle with abort and join, a task aborted with its
// owner, and a set of tasks whose results are collected as they finish.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "net/common/sync.hpp"
#include "net/common/task.hpp"

namespace linkrill {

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

}  // namespace linkrill
