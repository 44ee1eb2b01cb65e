// A deadline for one operation: the operation raced against a timer.
#pragma once

#include <chrono>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "net/common/task.hpp"
#include "net/common/tasks.hpp"

namespace linkrill {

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

}  // namespace linkrill
