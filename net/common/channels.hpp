// Channels between tasks: a bounded queue, a broadcast with lagging
// receivers, and a one-shot value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/common/sync.hpp"
#include "net/common/task.hpp"

namespace linkrill {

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

}  // namespace linkrill
