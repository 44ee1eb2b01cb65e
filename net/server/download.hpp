// The Read request: a byte range of one file sent as raw stream data between
// a ReadLength and a ReadDigest frame, the digest being XXH3-64 of exactly the
// bytes sent. Disk reads and hashing run in the file service's data lane,
// one 256 KiB piece ahead of the network write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "net/common/hash.hpp"
#include "net/common/buffer_store.hpp"
#include "net/common/task.hpp"
#include "net/proto/request.hpp"
#include "net/proto/stream.hpp"
#include "net/server/context.hpp"
#include "net/server/paths.hpp"

namespace linkrill::server {

inline constexpr std::size_t kTransferPiece = 262'144;

// What one transfer works on: the open file, the two pieces that alternate
// between the disk side and the network side, and the running digest.
struct TransferState {
  // Room for `count` bytes: two pieces, neither longer than the transfer
  // needs, so that a small file's request fills no half megabyte. Full
  // pieces come from BufferStore and go back there.
  explicit TransferState(std::uint64_t count = 2 * kTransferPiece) { size_for(count); }
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;
  ~TransferState() {
    for (auto& b : buf) BufferStore::give(std::move(b));
  }
  void size_for(std::uint64_t count) {
    fit(buf[0], static_cast<std::size_t>(std::min<std::uint64_t>(count, kTransferPiece)));
    fit(buf[1], count > kTransferPiece ? kTransferPiece : 0);
  }
  // `b` holds at least `n` bytes, from a kept buffer where that is worth it.
  static void fit(std::vector<std::uint8_t>& b, std::size_t n) {
    if (b.empty() && n >= BufferStore::kMinSize) b = BufferStore::take();
    if (b.size() < n || n < BufferStore::kMinSize) b.resize(n);
  }
  UniqueFd fd;
  std::array<std::vector<std::uint8_t>, 2> buf;
  Xxh3Hasher hasher;
};

// The bytes a Read of `offset` and `len` takes from a file of `size` bytes:
// the start clamped to the end, the count clamped to the rest.
struct ReadRange {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  bool operator==(const ReadRange&) const = default;
};
ReadRange read_range(std::uint64_t size, std::uint64_t offset, std::optional<std::uint64_t> len);

// Answers a Read on `send`. A failure before ReadLength is answered with an
// Error Response (success is returned, the stream stays in good order); a
// failure after it is returned, and the caller resets the stream. The caller
// finishes the send half after success. Its file-system work runs in the
// context's data lane, counted under `peer` and the request path.
Task<Result<void>> serve_read(proto::Request::Read req, std::shared_ptr<const FileServiceContext> ctx,
                              proto::SendStream& send, std::string peer = {});

}  // namespace linkrill::server
