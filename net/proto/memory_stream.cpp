/*
 * Implements stream halves that share a mutex-guarded byte queue, and connections that hand such
 * streams to each other through two bounded queues. A writer appends and wakes `readable`, a
 * reader removes and wakes `writable`, and both loop: take the epoch, check the state under the
 * lock, wait outside it. Finish keeps the buffered bytes for the reader, while reset and stop
 * discard them. Opening a stream returns one end of a duplex pair and queues the other for the
 * peer's accept.
 */
#include "net/proto/memory_stream.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "net/common/channels.hpp"
#include "net/common/sync.hpp"

namespace linkrill::proto {
namespace {

struct Pipe {
  explicit Pipe(MemoryPipeOptions o) : options(o) {}
  const MemoryPipeOptions options;
  std::mutex mutex;
  std::deque<std::uint8_t> data;
  bool finished = false;
  std::optional<std::uint64_t> reset_code;  // set by the writer
  std::optional<std::uint64_t> stop_code;   // set by the reader
  Notify readable;
  Notify writable;
};

class PipeSend final : public SendStream {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  // Sets finished even after a reset; the reader still sees the reset, because read_some checks
  // reset_code first.
  ~PipeSend() override {
    {
      std::lock_guard<std::mutex> g(p_->mutex);
      p_->finished = true;
    }
    p_->readable.notify_all();
  }

  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      // Taken before the state is checked, so that a notification arriving between releasing the
      // lock and wait_since is not missed.
      const std::uint64_t epoch = p_->writable.epoch();
      {
        std::lock_guard<std::mutex> g(p_->mutex);
        if (p_->stop_code) co_return fail(ErrorKind::ConnectionReset, "stopped by peer: code " + std::to_string(*p_->stop_code));
        if (p_->finished || p_->reset_code) co_return fail(ErrorKind::Closed, "stream already closed");
        const std::size_t room = p_->options.capacity - std::min(p_->options.capacity, p_->data.size());
        // With a capacity of 16, 10 bytes held and 100 offered, 6 are taken. Zero is returned only
        // when max_write is 0 or the input is empty; a full pipe waits instead.
        const std::size_t n = std::min({room, bytes.size(), p_->options.max_write});
        if (n > 0 || p_->options.max_write == 0 || bytes.empty()) {
          p_->data.insert(p_->data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
          if (n > 0) p_->readable.notify_all();
          co_return n;
        }
      }
      LR_CO_TRY(co_await p_->writable.wait_since(epoch));
    }
  }

  Task<Result<void>> finish() override {
    {
      std::lock_guard<std::mutex> g(p_->mutex);
      if (p_->finished || p_->reset_code) co_return fail(ErrorKind::Closed, "stream already closed");
      p_->finished = true;
    }
    p_->readable.notify_all();
    co_return Result<void>{};
  }

  void reset(std::uint64_t code) override {
    {
      std::lock_guard<std::mutex> g(p_->mutex);
      // A finished stream can no longer be reset, so bytes already sent stay readable.
      if (p_->finished || p_->reset_code) return;
      p_->reset_code = code;
      p_->data.clear();
    }
    p_->readable.notify_all();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeRecv final : public RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeRecv() override { stop(0); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // A zero-byte read would look like the end of the stream.
    if (buf.empty()) co_return fail(ErrorKind::InvalidInput, "empty read buffer");
    for (;;) {
      const std::uint64_t epoch = p_->readable.epoch();
      {
        std::lock_guard<std::mutex> g(p_->mutex);
        if (p_->reset_code) co_return fail(ErrorKind::ConnectionReset, "stream reset by peer: code " + std::to_string(*p_->reset_code));
        if (!p_->data.empty()) {
          // Bytes leave the queue and are returned with no suspension in between, so a read
          // cancelled while waiting has taken nothing.
          const std::size_t n = std::min(buf.size(), p_->data.size());
          std::copy_n(p_->data.begin(), n, buf.begin());
          p_->data.erase(p_->data.begin(), p_->data.begin() + static_cast<std::ptrdiff_t>(n));
          p_->writable.notify_all();
          co_return n;
        }
        // Reached only with the queue empty, so the end is reported after the buffered bytes.
        if (p_->finished) co_return std::size_t{0};
      }
      LR_CO_TRY(co_await p_->readable.wait_since(epoch));
    }
  }

  void stop(std::uint64_t code) override {
    {
      std::lock_guard<std::mutex> g(p_->mutex);
      // The first code stands; the destructor's stop(0) does not replace it.
      if (p_->stop_code) return;
      p_->stop_code = code;
      p_->data.clear();
    }
    p_->writable.notify_all();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace

std::pair<std::unique_ptr<SendStream>, std::unique_ptr<RecvStream>> memory_pipe(MemoryPipeOptions options) {
  auto pipe = std::make_shared<Pipe>(options);
  return {std::make_unique<PipeSend>(pipe), std::make_unique<PipeRecv>(pipe)};
}

std::pair<BiStream, BiStream> memory_duplex(MemoryPipeOptions options) {
  auto [a_send, b_recv] = memory_pipe(options);
  // Each direction gets a pipe of its own, so the limits in options apply to each separately.
  auto [b_send, a_recv] = memory_pipe(options);
  return {BiStream{std::move(a_send), std::move(a_recv)}, BiStream{std::move(b_send), std::move(b_recv)}};
}

struct MemoryConnection::Shared {
  explicit Shared(MemoryPipeOptions o) : options(o) {}
  const MemoryPipeOptions options;
  // incoming[i]: streams opened by the other end, waiting for side i to accept.
  BoundedQueue<std::shared_ptr<BiStream>> incoming[2] = {BoundedQueue<std::shared_ptr<BiStream>>(64),
                                                         BoundedQueue<std::shared_ptr<BiStream>>(64)};
};

Task<Result<BiStream>> MemoryConnection::open_bi() {
  auto [mine, theirs] = memory_duplex(shared_->options);
  // Side 0 queues into incoming[1], which side 1 accepts from, and the other way round.
  auto& queue = shared_->incoming[1 - side_];
  if (queue.is_closed()) co_return fail(ErrorKind::Closed, "connection closed");
  LR_CO_TRY(co_await queue.send(std::make_shared<BiStream>(std::move(theirs))));
  co_return std::move(mine);
}

Task<Result<BiStream>> MemoryConnection::accept_bi() {
  LR_CO_TRY_ASSIGN(auto next, co_await shared_->incoming[side_].recv());
  if (!next) co_return fail(ErrorKind::Closed, "connection closed");
  co_return std::move(**next);
}

void MemoryConnection::close() {
  shared_->incoming[0].close();
  shared_->incoming[1].close();
}

std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> memory_connection_pair(
    MemoryPipeOptions options) {
  auto shared = std::make_shared<MemoryConnection::Shared>(options);
  // The constructor is private, so std::make_shared could not call it; this friend function uses
  // new.
  return {std::shared_ptr<MemoryConnection>(new MemoryConnection(shared, 0)),
          std::shared_ptr<MemoryConnection>(new MemoryConnection(shared, 1))};
}

}  // namespace linkrill::proto
