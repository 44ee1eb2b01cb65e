/*
 * Checks the length-prefixed control frames and the request/response exchange built on them, over
 * in-memory streams. The fixture's two-worker runtime drives coroutines to completion with run(),
 * so many tests write everything first, finish the send half and only then read; that order works
 * because a pipe's capacity is unlimited unless a test sets one. What a reader left behind is then
 * collected with drain(), which shows whether a call consumed exactly its own bytes. Tests that
 * need two sides at once spawn the other one on the same runtime.
 */
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/proto/frame.hpp"

#include <gtest/gtest.h>

#include "net/proto/memory_stream.hpp"

namespace linkrill::proto {
namespace {

using namespace std::chrono_literals;

class FrameTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
  Runtime rt{2};
};

// The low byte of i * 7 repeats every 256 bytes, so the i >> 16 term shifts each 64 KiB block by
// one more: byte 0 is 0 and byte 65,536 is 1. Whole blocks swapped or repeated by a reader would
// therefore show up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the bare four-byte length prefix, least significant byte first, so a test can announce a
// length without supplying the payload: header(5) is 5, 0, 0, 0.
Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

// Everything the receive half still holds once the sender has finished.
Task<Bytes> drain(RecvStream& recv) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await recv.read_some(buf);
    // A failed read ends the loop just as the end of the stream does, so an empty result alone
    // does not tell the two apart. With neither, read_some waits for more, so the sender must have
    // finished before drain is run.
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST_F(FrameTest, LargestFrameRoundTripsAndOneByteMoreIsRefusedUnwritten) {
  auto [send, recv] = memory_pipe({.max_write = 65'536});  // partial writes on the way
  // With 65,536 bytes per write, the 4 MiB payload and its prefix need at least 65 writes.
  const Bytes big = pattern(kMaxFramePayload);
  ASSERT_TRUE(run(write_frame(*send, big)).has_value());
  auto back = run(read_frame(*recv));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == big);

  auto over = run(write_frame(*send, pattern(kMaxFramePayload + 1)));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(ErrorKind::InvalidInput));
  EXPECT_EQ(over.error().message(), "帧超限");
  ASSERT_TRUE(run(send->finish()).has_value());
  EXPECT_TRUE(run(drain(*recv)).empty());
}

TEST_F(FrameTest, OversizedHeaderIsRefusedWithoutReadingThePayload) {
  auto [send, recv] = memory_pipe();
  ASSERT_TRUE(run(send->write_all(concat({header(kMaxFramePayload + 1), Bytes{'a', 'b', 'c'}}))).has_value());
  ASSERT_TRUE(run(send->finish()).has_value());
  auto r = run(read_frame(*recv));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidData));
  EXPECT_EQ(r.error().message(), "帧超限: 4194305");
  EXPECT_EQ(run(drain(*recv)), (Bytes{'a', 'b', 'c'}));
}

// A receive half that hands out what it holds and notes the largest buffer
// a reader offered it.
class ScriptedRecv : public RecvStream {
 public:
  explicit ScriptedRecv(Bytes data) : data_(std::move(data)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Records the size offered, not the bytes delivered, since it is the offer that shows how much
    // room the reader had set aside. Once data_ is used up n becomes 0, which readers take as the
    // end of the stream.
    largest = std::max(largest, buf.size());
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<long>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  void stop(std::uint64_t) override {}
  std::size_t largest = 0;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Room for the payload grows with what arrives: a header announcing the
// largest frame followed by a few bytes costs one step, while a whole frame
// still reads back unchanged.
TEST_F(FrameTest, PayloadBufferGrowsOnlyAsBytesArrive) {
  ScriptedRecv stalled(concat({header(kMaxFramePayload), Bytes(10, 'x')}));
  auto r = run(read_frame(stalled));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "early eof");
  EXPECT_LE(stalled.largest, kFrameReadStep);

  const Bytes whole = pattern(kMaxFramePayload);
  ScriptedRecv full(concat({header(kMaxFramePayload), whole, Bytes{'r', 'a', 'w'}}));
  auto back = run(read_frame(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == whole);
  std::uint8_t rest[8];
  EXPECT_EQ(run(full.read_some(rest)).value(), 3u);  // bytes after the frame stay
}

TEST_F(FrameTest, EmptyFrameIsValidButCarriesNoRequest) {
  auto [send, recv] = memory_pipe();
  ASSERT_TRUE(run(write_frame(*send, {})).has_value());
  ASSERT_TRUE(run(write_frame(*send, {})).has_value());
  ASSERT_TRUE(run(send->finish()).has_value());
  auto empty = run(read_frame(*recv));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The second empty frame is well formed, but zero bytes cannot hold a request's variant, so the
  // failure comes from decoding, not from framing.
  auto req = run(read_request_timed(*recv));
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().message(), "io error: unexpected end of file");
  EXPECT_TRUE(run(drain(*recv)).empty());  // header only, twice: 8 bytes consumed
}

TEST_F(FrameTest, StreamEndingBeforeOrInsideAFrameIsEarlyEof) {
  // The streams end after 0 of 4 header bytes, 2 of 4, and 3 of 5 payload bytes; the caller gets
  // the same error for all three.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"nothing", {}},
      {"half a header", {5, 0}},
      {"part of the payload", concat({header(5), Bytes{1, 2, 3}})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto [send, recv] = memory_pipe();
    ASSERT_TRUE(run(send->write_all(bytes)).has_value());
    ASSERT_TRUE(run(send->finish()).has_value());
    auto r = run(read_frame(*recv));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::UnexpectedEof));
    EXPECT_EQ(r.error().message(), "early eof");
  }
}

TEST_F(FrameTest, FramesAreReadOneAtATimeAndRawBytesAfterThemStay) {
  auto [send, recv] = memory_pipe({.max_write = 3});
  const Request req = Request::Stat{"a/b"};
  // The extra byte is counted in the frame's length, so it is consumed with the frame and must not
  // turn up in front of the response.
  Bytes req_with_extra = *encode_request_bytes(req);
  req_with_extra.push_back(0xFF);  // ignored inside the frame
  ASSERT_TRUE(run(write_frame(*send, req_with_extra)).has_value());
  ASSERT_TRUE(run(send_response_timed(*send, Response::ReadLength{4})).has_value());
  ASSERT_TRUE(run(send->write_all(Bytes{'R', 'A', 'W', '!'})).has_value());
  ASSERT_TRUE(run(send->finish()).has_value());

  auto got_req = run(read_request_timed(*recv));
  ASSERT_TRUE(got_req.has_value()) << got_req.error().message();
  EXPECT_TRUE(*got_req == req);
  auto got_resp = run(read_response_timed(*recv));
  ASSERT_TRUE(got_resp.has_value());
  ASSERT_TRUE(got_resp->is<Response::ReadLength>());
  EXPECT_EQ(run(drain(*recv)), (Bytes{'R', 'A', 'W', '!'}));
}

TEST_F(FrameTest, StalledPeerTimesOutAndTheReadIsCancelled) {
  auto [send, recv] = memory_pipe();
  ASSERT_TRUE(run(send->write_all(header(10))).has_value());
  auto r = run(read_frame_timed<Request>(*recv, 50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut));
  EXPECT_EQ(r.error().message(), "控制帧读取超时");
  // No read is left pending behind the time-out to swallow later bytes.
  ASSERT_TRUE(run(send->write_all(Bytes{'x', 'y'})).has_value());
  ASSERT_TRUE(run(send->finish()).has_value());
  EXPECT_EQ(run(drain(*recv)), (Bytes{'x', 'y'}));
}

TEST_F(FrameTest, WriteToAPeerThatDoesNotReadTimesOut) {
  // The encoded error is over 100 bytes and the pipe holds 16, so the write waits for a reader.
  // recv has to stay alive meanwhile: dropping it would stop the pipe and turn the time-out into a
  // ConnectionReset.
  auto [send, recv] = memory_pipe({.capacity = 16});
  auto r = run(send_frame_timed(*send, Response{Response::Error{std::string(100, 'e')}}, 50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut));
  EXPECT_EQ(r.error().message(), "控制帧发送超时");
}

TEST_F(FrameTest, WriteFailuresPassThrough) {
  {
    auto [send, recv] = memory_pipe({.max_write = 0});
    auto r = run(write_frame(*send, Bytes{1}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::WriteZero));
  }
  {
    auto [send, recv] = memory_pipe();
    recv->stop(7);
    auto r = run(write_frame(*send, Bytes{1}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::ConnectionReset));
  }
  {
    // An unencodable record fails before anything reaches the stream.
    auto [send, recv] = memory_pipe();
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the path is not valid
    // UTF-8.
    auto r = run(send_frame_timed(*send, Request{Request::List{"\xC3\x28"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput));
    ASSERT_TRUE(run(send->finish()).has_value());
    EXPECT_TRUE(run(drain(*recv)).empty());
  }
}

TEST_F(FrameTest, MemoryStreamReadCanBeCancelledAndReset) {
  auto [send, recv] = memory_pipe();
  RecvStream& r = *recv;
  // The stream is a parameter, not a capture: the lambda object is gone after this statement,
  // while the parameters live on in the coroutine's frame.
  auto pending = spawn<std::size_t>(rt.executor(), [](RecvStream& r) -> Task<Result<std::size_t>> {
    std::uint8_t buf[8];
    co_return co_await r.read_some(buf);
  }(r));
  // Gives the worker time to reach the wait on the empty pipe, so that abort() hits a pending
  // read.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pending.is_finished());
  pending.abort();
  auto got = run(pending.join());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled));

  send->reset(3);
  auto after = run(read_frame(*recv));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is(ErrorKind::ConnectionReset));
  EXPECT_FALSE(run(send->finish()).has_value());  // already closed by the reset
}

// A server end that answers every stream's request with `answer`, and
// reports what it saw.
struct SeenRequest {
  Request request;
  bool request_direction_ended = false;
};

Task<Result<SeenRequest>> serve_one(std::shared_ptr<MemoryConnection> conn, Response answer) {
  LR_CO_TRY_ASSIGN(BiStream s, co_await conn->accept_bi());
  LR_CO_TRY_ASSIGN(Request req, co_await read_request_timed(*s.recv));
  // Returns 0 once the client has finished its send half. The answer goes out only after this, so
  // a client that waited for the response without finishing first would run into its read
  // deadline.
  std::uint8_t probe[1];
  auto end = co_await s.recv->read_some(probe);
  LR_CO_TRY(co_await send_response_timed(*s.send, answer));
  co_return SeenRequest{std::move(req), end && *end == 0};
}

TEST_F(FrameTest, RoundTripReturnsTheResponseWhateverItsVariant) {
  auto [client, server] = memory_connection_pair();
  // An Error response is still a successful round trip; turning it into a failure is left to the
  // caller.
  auto served = spawn<SeenRequest>(rt.executor(), serve_one(server, Response::Error{"没有权限"}));
  const Request req = Request::HashFile{"share/a.bin"};
  auto resp = run(rpc_round_trip(*client, req, {.write = 1s, .read = 1s}));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_TRUE(resp->is<Response::Error>());
  EXPECT_EQ(resp->get<Response::Error>()->text, "没有权限");
  auto seen = run(served.join());
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_TRUE(seen->request == req);
  EXPECT_TRUE(seen->request_direction_ended);

  client->close();
  auto closed = run(rpc_round_trip(*client, req));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is(ErrorKind::Closed));
}

TEST_F(FrameTest, RoundTripGivesUpOnASilentServer) {
  auto [client, server] = memory_connection_pair();
  // The request is queued and written although nobody accepts it, so the 30 ms read deadline is
  // what ends the call.
  auto resp = run(rpc_round_trip(*client, Request::ListOnline{}, {.write = 1s, .read = 30ms}));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "控制帧读取超时");
}

TEST_F(FrameTest, LegacyPollTurnsTheAnswerIntoSignalsOrAFailure) {
  struct Case {
    const char* what;
    Response answer;
    const char* failure;  // empty: the signals come back
  };
  const std::vector<SignalMsg> msgs = {{"anon", Bytes{1, 2}}, {std::string(64, 'c'), {}}};
  const std::vector<Case> cases = {
      {"signals", Response::Signals{msgs}, ""},
      {"error", Response::Error{"mailbox gone"}, "mailbox gone"},
      {"ok", Response::Ok{}, "意外响应类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [near, far] = memory_duplex();
    ASSERT_TRUE(run(send_frame_timed(*near.send, Request{Request::PollSignals{5000}})).has_value());
    // The answer is in the pipe before the poll is read, which lets one thread play both ends.
    ASSERT_TRUE(run(send_response_timed(*far.send, c.answer)).has_value());
    auto got = run(read_legacy_poll_timed(*near.recv, *near.send));
    if (*c.failure == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(*got == msgs);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.failure);
    }
    // The request direction was finished on the way.
    auto req = run(read_request_timed(*far.recv));
    ASSERT_TRUE(req.has_value());
    EXPECT_TRUE(run(drain(*far.recv)).empty());
  }
}

}  // namespace
}  // namespace linkrill::proto
