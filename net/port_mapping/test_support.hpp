// Helpers shared by this module's tests: run a coroutine to completion and a
// scriptable loopback UDP gateway.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "net/port_mapping/wait.hpp"

namespace linkrill::port_mapping::testing {

template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

// A loopback UDP peer that answers each datagram with whatever `answer`
// returns (nothing for silence) and records what it received.
struct MockGateway {
  using Answer = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;
  explicit MockGateway(asio::io_context& io, Answer a)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer(std::move(a)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
  asio::awaitable<void> loop() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                        use_tuple);
      if (ec) co_return;
      std::vector<std::uint8_t> req(buf.begin(), buf.begin() + n);
      received.push_back(req);
      for (auto& reply : answer(req))
        co_await socket.async_send_to(asio::buffer(reply), from, use_tuple);
    }
  }
  asio::ip::udp::socket socket;
  Answer answer;
  std::vector<std::vector<std::uint8_t>> received;
};

}  // namespace linkrill::port_mapping::testing
