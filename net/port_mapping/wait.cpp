/*
 * Bounds waits by an absolute deadline, so a caller that loops over several datagrams can pass the
 * same deadline again without extending the total time.
 */
#include "net/port_mapping/wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace linkrill::port_mapping {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::optional<std::pair<std::size_t, asio::ip::udp::endpoint>>>>
receive_until(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
              std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  asio::ip::udp::endpoint from;
  // The tuple results turn a socket error into an ordinary completion; if it were thrown, || would
  // go on waiting for the timer. The losing operation is cancelled and finished before this
  // resumes, so the buffer is no longer in use.
  auto r = co_await (
      socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                use_tuple) ||
      timer.async_wait(use_tuple));
  if (r.index() == 1) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return fail(Error::from_error_code(ec, "gateway receive failed"));
  co_return std::make_pair(n, from);
}

asio::awaitable<Result<void>> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // A deadline already past completes at once without error.
  auto [ec] = co_await timer.async_wait(use_tuple);
  if (ec) co_return fail(cancelled_error());
  co_return Result<void>{};
}

}  // namespace linkrill::port_mapping
