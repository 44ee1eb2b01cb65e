// In-memory streams and connections with the behaviour of QUIC streams, for
// tests: a writer that waits while the pipe is full, a reader that waits for
// data and honours cancellation, finish, reset and stop with codes. A peer
// that never writes is a stalled peer; finishing early is an early end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "net/common/task.hpp"
#include "net/proto/stream.hpp"

namespace linkrill::proto {

struct MemoryPipeOptions {
  // Bytes the pipe holds before writers wait for the reader.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  // The most one write_some accepts; 0 makes every write accept nothing.
  std::size_t max_write = std::numeric_limits<std::size_t>::max();
};

// One direction: what the send half writes, the receive half reads.
// Dropping the send half finishes it; dropping the receive half stops it
// with code 0.
std::pair<std::unique_ptr<SendStream>, std::unique_ptr<RecvStream>> memory_pipe(MemoryPipeOptions options = {});

// Both directions: the first stream's send half feeds the second's receive
// half and the other way round.
std::pair<BiStream, BiStream> memory_duplex(MemoryPipeOptions options = {});

// One end of an in-memory connection; its streams are memory_duplex pairs.
class MemoryConnection : public Connection {
 public:
  Task<Result<BiStream>> open_bi() override;
  Task<Result<BiStream>> accept_bi() override;
  // Ends the connection for both ends: opens and accepts fail with Closed
  // (streams already open stay usable).
  void close();

 private:
  struct Shared;
  MemoryConnection(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  friend std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> memory_connection_pair(
      MemoryPipeOptions);
  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> memory_connection_pair(
    MemoryPipeOptions options = {});

}  // namespace linkrill::proto
