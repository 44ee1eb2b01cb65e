#include "net/proto/frame.hpp"

#include <algorithm>
#include <string>

#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"

namespace linkrill::proto {

FrameHeader frame_header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

Result<void> append_framed(Bytes& out, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) return fail(ErrorKind::InvalidInput, "帧超限");
  const FrameHeader header = frame_header(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Task<Result<void>> write_frame(SendStream& send, std::span<const std::uint8_t> payload) {
  const std::uint64_t n = payload.size();
  if (n > 0xFFFF'FFFFull) co_return fail(ErrorKind::InvalidInput, "帧过大");
  if (n > kMaxFramePayload) co_return fail(ErrorKind::InvalidInput, "帧超限");
  // A small frame goes to the stream in one write: each write is a hand-off
  // to the connection and may leave in a packet of its own.
  if (n <= kFrameReadStep) {
    Bytes whole;
    whole.reserve(static_cast<std::size_t>(n) + 4);
    LR_CO_TRY(append_framed(whole, payload));
    co_return co_await send.write_all(whole);
  }
  const FrameHeader header = frame_header(static_cast<std::uint32_t>(n));
  LR_CO_TRY(co_await send.write_all(header));
  LR_CO_TRY(co_await send.write_all(payload));
  co_return Result<void>{};
}

// Reads exactly buf.size() bytes; any early end is reported as "early eof".
static Task<Result<void>> read_exact_or_eof(RecvStream& recv, std::span<std::uint8_t> buf) {
  auto r = co_await recv.read_exact(buf);
  if (!r && r.error().is(ErrorKind::UnexpectedEof))
    co_return fail(Error(ErrorKind::UnexpectedEof, "early eof").with_origin(ErrorOrigin::StreamRead));
  co_return r;
}

Task<Result<Bytes>> read_frame(RecvStream& recv) {
  std::uint8_t header[4];
  LR_CO_TRY(co_await read_exact_or_eof(recv, header));
  const std::uint32_t n = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                          static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  if (n > kMaxFramePayload) co_return fail(ErrorKind::InvalidData, "帧超限: " + std::to_string(n));
  // The buffer grows only as the payload actually arrives (at most doubling
  // what came so far), so a header that announces 4 MiB and then stalls
  // costs one step, not 4 MiB.
  Bytes payload;
  std::size_t have = 0;
  while (have < n) {
    const std::size_t want = std::min<std::size_t>(n, std::max(kFrameReadStep, 2 * have));
    payload.resize(want);
    LR_CO_TRY(co_await read_exact_or_eof(recv, std::span(payload).subspan(have, want - have)));
    have = want;
  }
  co_return payload;
}

Task<Result<void>> write_frame_timed(SendStream& send, Bytes payload, std::chrono::nanoseconds deadline) {
  // No limit: no timer to race (a caller's own deadline bounds the frame).
  if (deadline == kNoFrameDeadline) co_return co_await write_frame(send, payload);
  co_return co_await with_timeout<void>(deadline, write_frame(send, payload),
                                        Error(ErrorKind::TimedOut, std::string(kTextFrameSendTimeout)));
}

Task<Result<void>> write_encoded_timed(SendStream& send, Result<Bytes> payload, std::chrono::nanoseconds deadline) {
  if (!payload) co_return std::unexpected(std::move(payload).error());
  co_return co_await write_frame_timed(send, std::move(*payload), deadline);
}

Task<Result<Bytes>> read_frame_within(RecvStream& recv, std::chrono::nanoseconds deadline) {
  if (deadline == kNoFrameDeadline) co_return co_await read_frame(recv);
  co_return co_await with_timeout<Bytes>(deadline, read_frame(recv),
                                         Error(ErrorKind::TimedOut, std::string(kTextFrameReadTimeout)));
}

namespace {

// Answers larger than this are encoded and decoded on the blocking pool: a
// listing of thousands of entries takes milliseconds either way, and on a
// network thread it would hold up every other request behind it.
constexpr std::size_t kOffThreadBytes = 256 * 1024;
// A listing of more entries than this is taken as large without measuring
// it (measuring walks every entry too); names are short enough that fewer
// never pass kOffThreadBytes by much.
constexpr std::size_t kOffThreadEntries = 1024;

bool large_answer(const Response& resp) {
  if (auto* e = resp.get<Response::Entries>(); e && e->entries.size() > kOffThreadEntries) return true;
  return response_encoded_len(resp) > kOffThreadBytes;
}

}  // namespace

asio::thread_pool& codec_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

Task<Result<void>> send_response_timed(SendStream& send, const Response& resp, std::chrono::nanoseconds deadline) {
  if (!large_answer(resp)) co_return co_await send_frame_timed(send, resp, deadline);
  auto encode = [&resp] { return encode_to_vec(resp); };
  Result<Bytes> payload = co_await run_on_pool<Result<Bytes>>(codec_pool(), encode);
  co_return co_await write_encoded_timed(send, std::move(payload), deadline);
}

Task<Result<Request>> read_request_timed(RecvStream& recv, std::chrono::nanoseconds deadline) {
  return read_frame_timed<Request>(recv, deadline);
}

Task<Result<Response>> read_response_timed(RecvStream& recv, std::chrono::nanoseconds deadline) {
  LR_CO_TRY_ASSIGN(Bytes payload, co_await read_frame_within(recv, deadline));
  if (payload.size() <= kOffThreadBytes) co_return decode_record<Response>(payload);
  auto decode = [&payload] { return decode_record<Response>(payload); };
  co_return co_await run_on_pool<Result<Response>>(codec_pool(), decode);
}

Task<Result<Response>> rpc_round_trip(Connection& conn, Request req, FrameDeadlines deadlines) {
  LR_CO_TRY_ASSIGN(BiStream stream, co_await conn.open_bi());
  LR_CO_TRY(co_await send_frame_timed(*stream.send, req, deadlines.write));
  // A peer that has read its request may stop our send half before finish()
  // runs; its reply still comes, and a real failure shows in the read.
  (void)co_await stream.send->finish();
  co_return co_await read_response_timed(*stream.recv, deadlines.read);
}

Task<Result<std::vector<SignalMsg>>> read_legacy_poll_timed(RecvStream& recv, SendStream& send,
                                                            std::chrono::nanoseconds deadline) {
  LR_CO_TRY_ASSIGN(Response resp, co_await read_response_timed(recv, deadline));
  (void)co_await send.finish();
  if (auto* s = resp.get<Response::Signals>()) co_return std::move(s->signals);
  if (auto* e = resp.get<Response::Error>()) co_return fail(ErrorKind::Other, std::move(e->text));
  co_return fail(ErrorKind::Other, std::string(kTextUnexpectedResponse));
}

}  // namespace linkrill::proto
