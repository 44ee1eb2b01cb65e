// The waits of the transfer engines that a peer can make long: each is raced
// against the transfer's cancel flag, and raw file data moves under a
// deadline per piece, so that a cancelled transfer ends soon and a silent
// peer ends an attempt, whatever the peer does. Only the engines include it.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/client/download.hpp"
#include "net/proto/stream.hpp"

namespace linkrill::client {

// Ends with the Cancelled failure once the flag is seen set (it is looked at
// every `poll`), asking `stop` to stop first when one is given.
Task<Result<void>> cancel_seen(CancelFlag flag, std::chrono::nanoseconds poll, std::stop_source* stop);

// `op`, unless the flag is set first: then `op` is cancelled (and `stop`
// asked to stop, for work on the blocking pool), awaited, and the result is
// the Cancelled failure. Without a flag, `op` alone.
template <class T>
Task<Result<T>> unless_cancelled(CancelFlag cancel, std::chrono::nanoseconds poll, Task<Result<T>> op,
                                 std::stop_source* stop = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  if (!cancel) co_return co_await std::move(op);
  LR_CO_TRY(check_cancelled(cancel));
  // Wrapped in optional: the race needs default-constructible results.
  auto wrapped = [](Task<Result<T>> t) -> Task<std::optional<Result<T>>> {
    co_return std::optional<Result<T>>(co_await detail::run_catching(std::move(t)));
  };
  auto r = co_await (wrapped(std::move(op)) || cancel_seen(cancel, poll, stop));
  if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
  co_return std::unexpected(Cancelled::error());
}

// The BLAKE3 of a local file as 64 hex digits, worked out on the blocking
// pool; a stop request ends it early with a failure.
Task<Result<std::string>> blake3_on_pool(const std::string* path, const std::stop_token* stop);

// Reads `n` bytes from the stream within `deadline` ("文件数据读取超时"), as
// the stream's own buffers appended to `out` (give them back once done).
Task<Result<void>> read_buffers_within(proto::RecvStream& recv, std::size_t n,
                                       std::vector<std::vector<std::uint8_t>>& out, std::chrono::nanoseconds deadline);
// Writes all of `data` to the stream within `deadline` ("文件数据发送超时");
// the stream may take the buffer and leave another in `data`.
Task<Result<void>> write_piece_within(proto::SendStream& send, std::vector<std::uint8_t>& data,
                                      std::chrono::nanoseconds deadline);

}  // namespace linkrill::client
