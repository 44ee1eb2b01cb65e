// Control calls with deadlines: one request out and one reply back on a
// fresh bidirectional stream, the whole call bounded by a deadline chosen
// from the kind of request, and the check a caller applies to the reply it
// expects. Clients of file servers and of rendezvous servers both use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/stream.hpp"

namespace linkrill::rpc {

inline constexpr std::string_view kTextRpcTimeout = "控制面 RPC 超时";

struct RpcTiming {
  // Every request that carries no wait time.
  std::chrono::nanoseconds call = std::chrono::seconds(10);
  // Added to a long poll's own wait, which is capped first.
  std::chrono::nanoseconds poll_margin = std::chrono::seconds(2);
  std::uint32_t poll_wait_cap_ms = proto::kMaxPollWaitMs;
  // Each frame's own limit inside the call; a caller that gives a call more
  // than 30 s to answer raises the read limit with it.
  proto::FrameDeadlines frames{};
};

// The deadline of one call: min(wait_ms, cap) + margin for the two long
// polls, the plain call deadline for every other kind.
std::chrono::nanoseconds rpc_deadline(const proto::Request& req, const RpcTiming& timing = {});

// One control call on `conn`, bounded by rpc_deadline. Returns whatever reply
// the peer sent, Error included; "控制面 RPC 超时" (TimedOut) when the deadline
// passes first, the stream then being abandoned and the connection left open.
// A caller that stops waiting ends the call at once.
Task<Result<proto::Response>> rpc_with_timeout(std::shared_ptr<proto::Connection> conn, proto::Request req,
                                               RpcTiming timing = {});

// The caller's check for an expected reply kind: a failed call passes its
// error on unchanged, the expected kind yields its contents, Error becomes a
// failure with exactly its text, anything else fails with `unexpected`.
template <class Expected>
Result<Expected> expect_response(Result<proto::Response> result,
                                 std::string_view unexpected = proto::kTextUnexpectedResponse) {
  if (!result) return std::unexpected(std::move(result).error());
  if (auto* want = result->get<Expected>()) return std::move(*want);
  if (auto* err = result->get<proto::Response::Error>()) return fail(ErrorKind::Other, std::move(err->text));
  return fail(ErrorKind::Other, std::string(unexpected));
}

}  // namespace linkrill::rpc
