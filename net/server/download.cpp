#include "net/server/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/common/hash.hpp"
#include "net/common/lane.hpp"
#include "net/common/timeout.hpp"
#include "net/proto/frame.hpp"
#include "net/server/paths.hpp"

namespace linkrill::server {

namespace {

using proto::Response;

using ReadState = TransferState;

// Opens the file and measures it on the descriptor that will be read, so the
// size cannot belong to another file than the one sent.
struct Opened {
  std::shared_ptr<ReadState> state;
  std::uint64_t size = 0;
};

// The opened file, the range the request takes from it and the range's
// first piece, read in the same job (a small file then costs one trip to
// the lane); a failed first read is kept for after the length is sent.
struct Started {
  Opened opened;
  ReadRange range;
  Result<std::array<std::size_t, 2>> first = std::array<std::size_t, 2>{0, 0};
};

// An Error Response text, or the opened file.
std::expected<Opened, std::string> open_for_read(const FileServiceContext& ctx, const std::string& path) {
  auto resolved = resolve_request_path(ctx, path);
  if (!resolved) return std::unexpected(resolved.error().message());
  struct ::stat st {};
  if (!resolved->dir.valid()) return std::unexpected(Error::from_errno(ENOENT).text());
  if (resolved->stat(st) != 0) return std::unexpected(Error::from_errno(errno).text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(proto::kTextNotAFile));
  auto fd = open_regular_file(*resolved);
  if (!fd) return std::unexpected(fd.error().text());
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::from_errno(errno).text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(proto::kTextNotAFile));
  Opened out;
  out.state = std::make_shared<ReadState>(0);  // sized once the range is known
  out.state->fd = std::move(*fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// Reads up to `want` bytes at `pos` into buffer `slot` and hashes them; 0
// means the file ended early (it shrank).
Result<std::size_t> read_piece(ReadState& s, const ServeTestHooks* hooks, int slot, std::uint64_t pos,
                               std::size_t want) {
  auto& buf = s.buf[static_cast<std::size_t>(slot)];
  // The slot may hold a buffer the stream gave back, of another length.
  TransferState::fit(buf, want);
  ssize_t n;
  do {
    n = ::pread(s.fd.get(), buf.data(), want, static_cast<off_t>(pos));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error::from_errno(errno, "读取文件失败"));
  s.hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  if (hooks && hooks->alter_read) hooks->alter_read(pos, std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  return static_cast<std::size_t>(n);
}

// Blocking jobs capture only plain pointers and numbers: g++ 12 mishandles
// closures with owning members handed to coroutines by value.
// Up to two pieces from `pos` on, one a slot, in one job: the bytes of each
// (0 past the end). A short first piece (the file shrank) leaves the second
// unread.
using PieceCounts = std::array<std::size_t, 2>;
Result<PieceCounts> read_pieces(ReadState& s, const ServeTestHooks* hooks, std::uint64_t pos, std::uint64_t left) {
  PieceCounts got{0, 0};
  for (int slot = 0; slot < 2 && left > 0; ++slot) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kTransferPiece));
    LR_TRY_ASSIGN(got[static_cast<std::size_t>(slot)], read_piece(s, hooks, slot, pos, want));
    if (got[static_cast<std::size_t>(slot)] < want) break;
    pos += want;
    left -= want;
  }
  return got;
}

// A later piece of a Read that was let in is never refused; it waits for
// its share of the lane like any job.
Task<Result<PieceCounts>> read_pieces_blocking(Lane& lane, const LaneJob& job, ReadState* s,
                                               const ServeTestHooks* hooks, std::uint64_t pos, std::uint64_t left) {
  auto got = co_await run_in_lane(lane, job, [s, hooks, pos, left] { return read_pieces(*s, hooks, pos, left); });
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return std::move(*got);
}

// Closing a file may wait on its file system (a network mount flushes), so
// it is done in the lane, never on the caller's thread.
Task<void> close_in_lane(Lane& lane, const LaneJob& job, ReadState* s) {
  if (!s->fd.valid()) co_return;
  co_await asio::this_coro::reset_cancellation_state();
  (void)co_await run_in_lane(lane, job, [s] { s->fd = UniqueFd(); });
}

}  // namespace

ReadRange read_range(std::uint64_t size, std::uint64_t offset, std::optional<std::uint64_t> len) {
  ReadRange r;
  r.start = std::min(offset, size);
  r.count = size - r.start;
  if (len) r.count = std::min(r.count, *len);
  return r;
}

namespace {

Task<Result<void>> send_range(Started& started, Lane& lane, const LaneJob& job, const ServeTestHooks* hooks,
                              proto::SendStream& send);

}  // namespace

Task<Result<void>> serve_read(proto::Request::Read req, std::shared_ptr<const FileServiceContext> ctx,
                              proto::SendStream& send, std::string peer) {
  const ServeTestHooks* hooks = ctx->test_hooks.get();
  Lane& lane = ctx->lanes->transfer;
  const LaneJob job{std::move(peer), req.path};
  auto opened = co_await run_in_lane(lane, job, [c = ctx.get(), r = &req, hooks]() -> std::expected<Started, std::string> {
    auto opened = open_for_read(*c, r->path);
    if (!opened) return std::unexpected(std::move(opened).error());
    Started s{std::move(*opened), {}, {}};
    s.range = read_range(s.opened.size, r->offset, r->len);
    s.opened.state->size_for(s.range.count);
    s.first = read_pieces(*s.opened.state, hooks, s.range.start, s.range.count);
    return s;
  });
  // The file's own failures, and a lane that cannot take the Read, are
  // answered in words; an aborted stream ends unanswered. Replies are named
  // before they are sent: g++ 12 mishandles braced temporaries inside a
  // co_await expression.
  if (!opened && opened.error().is(ErrorKind::Cancelled)) co_return std::unexpected(std::move(opened).error());
  if (!opened || !*opened) {
    const Response refusal{Response::Error{!opened ? opened.error().text() : opened->error()}};
    co_return co_await proto::send_response_timed(send, refusal);
  }
  Started& started = **opened;
  const LaneJob later = job.later();
  auto sent = co_await send_range(started, lane, later, hooks, send);
  const LaneJob closing = job.cleanup();
  co_await close_in_lane(lane, closing, started.opened.state.get());
  co_return sent;
}

namespace {

Task<Result<void>> send_range(Started& started, Lane& lane, const LaneJob& job, const ServeTestHooks* hooks,
                              proto::SendStream& send) {
  ReadState* state = started.opened.state.get();
  const ReadRange range = started.range;

  // A range its first piece holds whole goes out in one write, length frame,
  // bytes and digest frame together: each write is a hand-off to the
  // connection and may leave in a packet of its own.
  if (started.first && (*started.first)[0] == range.count && range.count > 0) {
    proto::Bytes whole;
    whole.reserve(static_cast<std::size_t>(range.count) + 32);
    const Response length{Response::ReadLength{range.count}};
    const Response digest{Response::ReadDigest{state->hasher.finalize()}};
    LR_CO_TRY(proto::append_frame(whole, length));
    whole.insert(whole.end(), state->buf[0].begin(), state->buf[0].begin() + static_cast<std::ptrdiff_t>(range.count));
    LR_CO_TRY(proto::append_frame(whole, digest));
    Error late(ErrorKind::TimedOut, std::string(proto::kTextFrameSendTimeout));
    co_return co_await with_timeout(proto::kFrameDeadline, send.write_all(whole), std::move(late));
  }

  const Response length{Response::ReadLength{range.count}};
  LR_CO_TRY(co_await proto::send_response_timed(send, length));

  // Two pieces at a time are read and hashed in one job in the lane, then
  // handed to the stream as they are (the stream's send buffer keeps the
  // network busy meanwhile); a short read (the file shrank) ends the data.
  std::uint64_t pos = range.start;
  std::uint64_t remaining = range.count;
  LR_CO_TRY_ASSIGN(PieceCounts got, std::move(started.first));
  while (got[0] > 0) {
    for (std::size_t slot = 0; slot < 2 && got[slot] > 0; ++slot) {
      // The piece's buffer goes to the stream, and the slot takes whatever
      // buffer the stream gives back.
      std::vector<std::uint8_t>& out = state->buf[slot];
      out.resize(got[slot]);
      LR_CO_TRY(co_await send.write_all_taking(out));
      pos += got[slot];
      remaining -= got[slot];
    }
    if (remaining == 0) break;
    LR_CO_TRY_ASSIGN(got, co_await read_pieces_blocking(lane, job, state, hooks, pos, remaining));
  }
  const Response digest{Response::ReadDigest{state->hasher.finalize()}};
  co_return co_await proto::send_response_timed(send, digest);
}

}  // namespace

}  // namespace linkrill::server
