// Synchronisation for tasks: wake-ups without loss, a value behind a short
// lock, and a lock that may be held across co_await.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/common/task.hpp"

namespace linkrill {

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

}  // namespace linkrill
