// Waiting for a change of state guarded by a mutex, from a coroutine on any
// strand. A waiter is registered under the caller's mutex after one last
// check of its condition, so no wake-up is lost; it is completed on its own
// executor, and per-operation cancellation completes it early.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace linkrill::quic::detail {

struct WaitOp {
  virtual ~WaitOp() = default;
  // Schedules the waiter on its executor; never runs it inline, so it may be
  // called with the owner's mutex held.
  virtual void complete(bool cancelled) = 0;
};

// While one lives on a thread, waiters notified on that thread are only
// collected; they are completed when it ends. Declared before the owner's
// lock, it ends after the unlock, so a woken task does not run straight into
// a lock that is still held for the rest of a batch.
class DeferredWakeups {
 public:
  DeferredWakeups() : prev_(current()) { current() = &ops_; }
  DeferredWakeups(const DeferredWakeups&) = delete;
  DeferredWakeups& operator=(const DeferredWakeups&) = delete;
  ~DeferredWakeups() {
    current() = prev_;
    for (auto& op : ops_) op->complete(false);
  }
  static std::vector<std::shared_ptr<WaitOp>>*& current() {
    thread_local std::vector<std::shared_ptr<WaitOp>>* sink = nullptr;
    return sink;
  }

 private:
  std::vector<std::shared_ptr<WaitOp>>* prev_;
  std::vector<std::shared_ptr<WaitOp>> ops_;
};

// The waiters of one condition. Guarded by the owner's mutex.
class WaitList {
 public:
  void add(std::shared_ptr<WaitOp> op) { ops_.push_back(std::move(op)); }
  bool remove(const WaitOp* op) {
    auto it = std::find_if(ops_.begin(), ops_.end(), [&](const auto& o) { return o.get() == op; });
    if (it == ops_.end()) return false;
    ops_.erase(it);
    return true;
  }
  void notify_all() {
    auto ops = std::move(ops_);
    ops_.clear();
    if (auto* sink = DeferredWakeups::current()) {
      for (auto& op : ops) sink->push_back(std::move(op));
      return;
    }
    for (auto& op : ops) op->complete(false);
  }
  bool empty() const { return ops_.empty(); }

 private:
  std::vector<std::shared_ptr<WaitOp>> ops_;
};

template <class Handler>
struct HandlerOp final : WaitOp, std::enable_shared_from_this<HandlerOp<Handler>> {
  explicit HandlerOp(Handler h) : handler(std::move(h)) {}
  void complete(bool cancelled) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [self = this->shared_from_this(), cancelled]() mutable {
      // The slot belongs to the handler's executor, like this function.
      auto slot = asio::get_associated_cancellation_slot(self->handler);
      if (slot.is_connected()) slot.clear();
      auto h = std::move(self->handler);
      std::move(h)(cancelled ? std::error_code(asio::error::operation_aborted) : std::error_code());
    });
  }
  Handler handler;
};

struct CancelWait {
  std::weak_ptr<WaitOp> op;
  std::mutex* mu;
  WaitList* list;
  std::shared_ptr<void> keep;  // owns *mu and *list
  void operator()(asio::cancellation_type) {
    auto o = op.lock();
    if (!o) return;
    bool removed;
    {
      std::lock_guard lk(*mu);
      removed = list->remove(o.get());
    }
    if (removed) o->complete(true);
  }
};

// Waits until `list` is notified. `ready` runs under `mu` just before the
// waiter is registered; when it answers true the wait ends at once. Returns
// false when the wait was cancelled, also when the cancellation came after
// the wake-up was on its way: a race (an operation against a timer) that was
// won by the other side as this wait ended discards what the operation
// returns, so it must take nothing.
template <class Ready>
asio::awaitable<bool> wait_on(std::mutex& mu, WaitList& list, std::shared_ptr<void> keep, Ready ready) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<HandlerOp<H>>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{op, &mu, &list, keep});
        bool now;
        {
          std::lock_guard lk(mu);
          now = ready();
          if (!now) list.add(op);
        }
        if (now) op->complete(false);
      },
      token);
  if (ec) co_return false;
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace linkrill::quic::detail
