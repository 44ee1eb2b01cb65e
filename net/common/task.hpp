// Tasks as the network code writes them: coroutines on an executor, with
// failures as values.
//
// Every task runs on a strand of its own, so a task's timers, cancellation and
// completions never race each other even though the runtime has many threads.
// Waits report cancellation as an Error of kind Cancelled instead of throwing.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/common/error.hpp"

namespace linkrill {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Completion token that turns an Asio operation's error into a value:
// `auto [ec, n] = co_await sock.async_receive(buf, use_tuple);`
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Error cancelled_error();

// Waits for `d`; Cancelled when the wait is cancelled.
Task<Result<void>> sleep_for(std::chrono::nanoseconds d);

}  // namespace linkrill
