#include "net/proto/stream.hpp"

namespace linkrill::proto {

Task<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto got = co_await read_some(buf.subspan(done));
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0)
      co_return fail(Error(ErrorKind::UnexpectedEof, "early eof").with_origin(ErrorOrigin::StreamRead));
    done += *got;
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

}  // namespace linkrill::proto
