// Deadline-bounded waits on sockets of this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/common/error.hpp"
#include "net/common/task.hpp"

namespace linkrill::port_mapping {

// One datagram into `buffer` before `deadline`: its size and source, none when
// the deadline passed first, or the socket's failure.
asio::awaitable<Result<std::optional<std::pair<std::size_t, asio::ip::udp::endpoint>>>>
receive_until(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
              std::chrono::steady_clock::time_point deadline);

// Sleeps until `deadline`; Cancelled when the wait is cancelled.
asio::awaitable<Result<void>> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace linkrill::port_mapping
