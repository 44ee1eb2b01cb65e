/*
 * Builds whole-buffer reads and writes out of single partial ones. The loops carry a running
 * count, ask again for just the remainder, and turn a zero-byte result into an error, since
 * repeating it could spin forever.
 */
#include "net/proto/stream.hpp"

#include <algorithm>

namespace linkrill::proto {

Task<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  // An empty buf succeeds without a call to read_some, which must not be given an empty buffer.
  while (done < buf.size()) {
    auto got = co_await read_some(buf.subspan(done));
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0)
      co_return fail(Error(ErrorKind::UnexpectedEof, "early eof").with_origin(ErrorOrigin::StreamRead));
    done += *got;
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> RecvStream::read_some_buffers(std::size_t max, std::vector<std::vector<std::uint8_t>>& out) {
  // Caps the allocation, not the request: a max of 100000 reads at most 65536 bytes here.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(max, 64 * 1024));
  LR_CO_TRY_ASSIGN(std::size_t n, co_await read_some(buf));
  buf.resize(n);
  if (n > 0) out.push_back(std::move(buf));
  co_return n;
}

Task<Result<void>> RecvStream::read_exact_buffers(std::size_t n, std::vector<std::vector<std::uint8_t>>& out) {
  // With n = 100000 and a full first read, the second pass asks for 34464. After a failure, out
  // keeps the buffers already appended.
  for (std::size_t done = 0; done < n;) {
    LR_CO_TRY_ASSIGN(std::size_t got, co_await read_some_buffers(n - done, out));
    if (got == 0) co_return fail(Error(ErrorKind::UnexpectedEof, "early eof").with_origin(ErrorOrigin::StreamRead));
    done += got;
  }
  co_return Result<void>{};
}

Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto put = co_await write_some(data.subspan(done));
    if (!put) co_return std::unexpected(std::move(put).error());
    if (*put == 0) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    done += *put;
  }
  co_return Result<void>{};
}

Task<Result<void>> SendStream::write_all_taking(std::vector<std::uint8_t>& data) {
  co_return co_await write_all(data);
}

}  // namespace linkrill::proto
