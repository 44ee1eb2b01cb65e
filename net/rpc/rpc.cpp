#include "net/rpc/rpc.hpp"

#include <algorithm>

#include "net/common/timeout.hpp"
#include "net/proto/frame.hpp"

namespace linkrill::rpc {

std::chrono::nanoseconds rpc_deadline(const proto::Request& req, const RpcTiming& timing) {
  std::uint32_t wait_ms = 0;
  if (auto* p = req.get<proto::Request::PollSignals>()) {
    wait_ms = p->wait_ms;
  } else if (auto* p = req.get<proto::Request::PollReliable>()) {
    wait_ms = p->wait_ms;
  } else {
    return timing.call;
  }
  return std::chrono::milliseconds(std::min(wait_ms, timing.poll_wait_cap_ms)) + timing.poll_margin;
}

Task<Result<proto::Response>> rpc_with_timeout(std::shared_ptr<proto::Connection> conn, proto::Request req,
                                               RpcTiming timing) {
  const auto deadline = rpc_deadline(req, timing);
  // A frame limit no shorter than the call's can never end the call first:
  // it gets no timer of its own.
  proto::FrameDeadlines frames = timing.frames;
  if (deadline < frames.write) frames.write = proto::kNoFrameDeadline;
  if (deadline < frames.read) frames.read = proto::kNoFrameDeadline;
  // The round trip holds the connection through `conn`, which lives in this frame.
  auto result = co_await with_timeout(deadline, proto::rpc_round_trip(*conn, std::move(req), frames),
                                      Error(ErrorKind::TimedOut, std::string(kTextRpcTimeout)));
  // A call dropped by its caller ends as cancelled, never as a time-out: the
  // cancelled timer may win the race above.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(cancelled_error());
  co_return result;
}

}  // namespace linkrill::rpc
