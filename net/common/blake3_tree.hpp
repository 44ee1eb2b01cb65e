// A large file's BLAKE3 digest worked out on several threads. BLAKE3 is a
// tree over 1 KiB chunks: every aligned run of a power-of-two number of
// chunks is a subtree, so the file is cut into such segments, each hashed
// to its chaining value on its own thread, and the values are joined as the
// tree joins them. The digest is the same as one pass's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "net/common/error.hpp"

namespace linkrill {

// Below this many bytes one thread is about as quick as several.
inline constexpr std::uint64_t kBlake3ThreadsFrom = 16u << 20;

struct Blake3TreeShape {
  // Bytes each thread takes at a time, and bytes read at a time: both a
  // power of two times 1 KiB, the segment a multiple of the piece.
  std::uint64_t segment = 8u << 20;
  std::size_t piece = 1u << 20;
  // A longer file takes segments twice as long, and so on, so that the
  // segments' values (32 bytes each) stay few whatever the file's length.
  std::uint64_t max_segments = 65536;
};

// The digest of bytes [begin, end) of the regular file `fd`, read with
// pread, on the calling thread and up to `helpers` more (fewer when the
// process-wide share of hashing threads is taken). A file found shorter than
// `end` gives kind UnexpectedEof; a requested stop gives kind Cancelled.
Result<std::string> blake3_hex_of_range_on_threads(int fd, std::uint64_t begin, std::uint64_t end,
                                                   std::stop_token stop, int helpers,
                                                   const Blake3TreeShape& shape = {});

// The hashing threads a call may add to its own: one fewer than the cores,
// shared by every call in the process so that many at once never multiply.
int blake3_spare_threads();

}  // namespace linkrill
