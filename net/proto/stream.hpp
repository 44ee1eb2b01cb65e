// Byte streams as the control protocol sees them: the two halves of one
// bidirectional stream and the connection that opens and accepts them. The
// QUIC layer implements these; the in-memory pair (memory_stream.hpp) stands
// in for it in tests.
//
// Every coroutine here must honour per-operation cancellation (the deadline
// wrappers race an operation against a timer and cancel the loser): a
// cancelled operation completes soon with an ErrorKind::Cancelled error, and
// the stream is then at an unknown position and is abandoned by its user.
// QUIC streams keep more: an operation of theirs that loses such a race has
// taken nothing (net/quic/quic.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/task.hpp"

namespace linkrill::proto {

// The receive half of a stream.
class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // Reads between 1 and buf.size() bytes (buf must not be empty); 0 means the
  // peer finished its send direction and nothing more will arrive. A reset by
  // the peer or a lost connection is an error.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // Fills buf completely. A stream end before that fails with
  // ErrorKind::UnexpectedEof "early eof". The default loops over read_some.
  virtual Task<Result<void>> read_exact(std::span<std::uint8_t> buf);

  // Reads between 1 and `max` bytes (max must not be 0) as read_some does,
  // appended to `out` as buffers whose bytes follow each other; 0 means the
  // end. The stream may hand over its own buffers instead of copying: pass
  // them to give_back once done with them. The default reads into a new one.
  virtual Task<Result<std::size_t>> read_some_buffers(std::size_t max, std::vector<std::vector<std::uint8_t>>& out);
  // Exactly `n` bytes as buffers appended to `out`; a stream end before
  // that fails as read_exact does. The default loops over read_some_buffers.
  virtual Task<Result<void>> read_exact_buffers(std::size_t n, std::vector<std::vector<std::uint8_t>>& out);
  // Takes back buffers that the reads above gave; `bufs` ends empty.
  virtual void give_back(std::vector<std::vector<std::uint8_t>>& bufs) { bufs.clear(); }

  // Tells the peer to stop sending (STOP_SENDING with an application code).
  virtual void stop(std::uint64_t code) = 0;
};

// The send half of a stream.
class SendStream {
 public:
  virtual ~SendStream() = default;

  // Writes between 0 and data.size() bytes and returns how many it accepted;
  // waits while flow control allows none.
  virtual Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;

  // Writes every byte, repeating partial writes. A write that accepts zero
  // bytes fails with ErrorKind::WriteZero. The default loops over write_some.
  virtual Task<Result<void>> write_all(std::span<const std::uint8_t> data);

  // Writes every byte of `data` as write_all does. The stream may keep the
  // buffer itself instead of copying it; `data` then holds another buffer
  // for the caller's next bytes, of any size and contents (empty when there
  // is none to give). The default copies and leaves `data` as it was.
  virtual Task<Result<void>> write_all_taking(std::vector<std::uint8_t>& data);

  // Ends the send direction (the peer's reads then see the end). Fails with
  // ErrorKind::Closed when the stream was already finished or reset.
  virtual Task<Result<void>> finish() = 0;

  // Abandons the send direction (RESET_STREAM with an application code).
  virtual void reset(std::uint64_t code) = 0;

  // How far from the stream's start the peer has acknowledged what was
  // written; nullopt where the stream cannot tell.
  virtual std::optional<std::uint64_t> acknowledged() const { return std::nullopt; }
};

// Both halves of one bidirectional stream.
struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// A connection that carries bidirectional streams.
class Connection {
 public:
  virtual ~Connection() = default;

  // Opens a new bidirectional stream; a closed connection is an error.
  virtual Task<Result<BiStream>> open_bi() = 0;

  // Waits for the peer to open a bidirectional stream.
  virtual Task<Result<BiStream>> accept_bi() = 0;
};

}  // namespace linkrill::proto
