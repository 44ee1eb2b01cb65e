// Control frames: a u32 little-endian length and that many payload bytes
// (at most 4 MiB), the timed frame operations that carry one record each,
// and the control call (one request frame out, one response frame back on a
// new stream). A frame read consumes exactly its frame: raw bytes that follow
// stay on the stream. After any failure the stream's position is unknown and
// the stream must be abandoned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "net/common/task.hpp"
#include "net/proto/codec.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/stream.hpp"

namespace linkrill::proto {

inline constexpr std::size_t kMaxFramePayload = 4'194'304;
// The first piece of a payload that a frame read makes room for.
inline constexpr std::size_t kFrameReadStep = 65'536;
inline constexpr std::chrono::nanoseconds kFrameDeadline = std::chrono::seconds(30);
// A frame deadline that never ends, for a caller whose own deadline around
// the frame operation is the shorter one: no timer is raced.
inline constexpr std::chrono::nanoseconds kNoFrameDeadline = std::chrono::nanoseconds::max();

inline constexpr std::string_view kTextFrameReadTimeout = "控制帧读取超时";
inline constexpr std::string_view kTextFrameSendTimeout = "控制帧发送超时";
// The file service's own deadline around reading a stream's request.
inline constexpr std::string_view kTextRequestReadTimeout = "读取请求超时";

// Per-frame deadlines of a control call.
struct FrameDeadlines {
  std::chrono::nanoseconds write = kFrameDeadline;
  std::chrono::nanoseconds read = kFrameDeadline;
};

// Writes the header and then the payload; refuses an oversized payload
// before writing anything. Neither flushes nor finishes.
Task<Result<void>> write_frame(SendStream& send, std::span<const std::uint8_t> payload);
// Reads exactly one frame; allocates only after the length passed the limit,
// and only as much as has arrived (plus one step).
Task<Result<Bytes>> read_frame(RecvStream& recv);

// write_frame of a ready payload under a deadline ("控制帧发送超时").
Task<Result<void>> write_frame_timed(SendStream& send, Bytes payload, std::chrono::nanoseconds deadline = kFrameDeadline);
// read_frame under a deadline ("控制帧读取超时").
Task<Result<Bytes>> read_frame_within(RecvStream& recv, std::chrono::nanoseconds deadline = kFrameDeadline);

// Writes an encoded record as one frame under the write deadline; an
// encoding failure is returned before the deadline starts.
Task<Result<void>> write_encoded_timed(SendStream& send, Result<Bytes> payload,
                                       std::chrono::nanoseconds deadline = kFrameDeadline);

// Encodes `record` at once (so it need not outlive the call) and writes it
// as one frame under the write deadline.
template <wire::TopLevel T>
Task<Result<void>> send_frame_timed(SendStream& send, const T& record,
                                    std::chrono::nanoseconds deadline = kFrameDeadline) {
  return write_encoded_timed(send, encode_to_vec(record), deadline);
}

// Threads for work on answers that only computes (encoding and decoding
// large ones, turning a listing into a page's columns): never held up by a
// disk, as the blocking pool can be.
asio::thread_pool& codec_pool();

// A frame's 4-byte header: the payload's length, little-endian.
using FrameHeader = std::array<std::uint8_t, 4>;
FrameHeader frame_header(std::uint32_t n);

// Appends `payload` to `out` as one frame; an oversized payload leaves `out`
// as it was.
Result<void> append_framed(Bytes& out, std::span<const std::uint8_t> payload);

// Appends `record` to `out` as one frame, for a caller that sends frames and
// raw bytes in one write; an encoding failure or an oversized payload leaves
// `out` as it was.
template <wire::TopLevel T>
Result<void> append_frame(Bytes& out, const T& record) {
  LR_TRY_ASSIGN(Bytes payload, encode_to_vec(record));
  return append_framed(out, payload);
}

// Reads one frame under the read deadline and decodes a T from its start;
// bytes after the record inside the frame are ignored.
template <wire::TopLevel T>
Task<Result<T>> read_frame_timed(RecvStream& recv, std::chrono::nanoseconds deadline = kFrameDeadline) {
  LR_CO_TRY_ASSIGN(Bytes payload, co_await read_frame_within(recv, deadline));
  co_return decode_record<T>(payload);
}

// A response past a few hundred KB is encoded, and one read decoded, on
// codec_pool, off the caller's (network) thread.
Task<Result<void>> send_response_timed(SendStream& send, const Response& resp,
                                       std::chrono::nanoseconds deadline = kFrameDeadline);
Task<Result<Request>> read_request_timed(RecvStream& recv, std::chrono::nanoseconds deadline = kFrameDeadline);
Task<Result<Response>> read_response_timed(RecvStream& recv, std::chrono::nanoseconds deadline = kFrameDeadline);

// One control call on a new bidirectional stream: the request frame, the end
// of the send direction, one response frame. Any variant is returned as it
// came, Error included; interpreting it is the caller's business.
Task<Result<Response>> rpc_round_trip(Connection& conn, Request req, FrameDeadlines deadlines = {});

// The answer of the legacy signal poll, whose request the caller has already
// sent: Signals yields its messages, Error fails with the server's text, any
// other variant fails with "意外响应类型". The send half is finished on the
// way (a failure to finish is ignored).
Task<Result<std::vector<SignalMsg>>> read_legacy_poll_timed(RecvStream& recv, SendStream& send,
                                                            std::chrono::nanoseconds deadline = kFrameDeadline);

}  // namespace linkrill::proto
