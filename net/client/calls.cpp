/*
 * Each call builds a typed request, sends it through one shared helper and unpacks the single
 * reply kind it expects; any other result becomes an error. Calls that return data unpack their
 * own reply, while those that change the tree share a second helper. The file version call also
 * derives a longer deadline from the file size before sending. Sessions, paths and timings are
 * taken by value, so they stay in the coroutine frame across suspensions.
 */
#include "net/client/calls.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "net/proto/request.hpp"
#include "net/proto/response.hpp"

namespace linkrill::client {

namespace {

using proto::Request;
using proto::Response;

// Far beyond any file the server accepts, and far below an overflow.
constexpr std::uint64_t kMaxHashSteps = 1'000'000;

// The references hold because every caller awaits this directly, with the session and timing kept
// in its own frame.
Task<Result<Response>> call(const Session& session, Request req, const rpc::RpcTiming& timing) {
  if (!session.connection) co_return fail(ErrorKind::Closed, "session has no connection");
  co_return co_await rpc::rpc_with_timeout(session.connection, std::move(req), timing);
}

// The calls that change the tree: Ok is their only success.
Task<Result<void>> call_expecting_ok(Session session, Request req, CallTiming timing) {
  Result<Response> got = co_await call(session, std::move(req), timing.rpc);
  auto reply = rpc::expect_response<Response::Ok>(std::move(got));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return Result<void>{};
}

}  // namespace

// Steps are rounded up: 250,000,000 bytes make 2 full steps plus 1 started, so the default adds 3
// seconds; exactly 100,000,000 bytes add 1, and an empty file adds nothing.
std::chrono::nanoseconds file_version_deadline(std::optional<std::uint64_t> size, const CallTiming& timing) {
  if (!size) return timing.rpc.call;
  const std::uint64_t steps = std::min(*size / kHashSizeStep + (*size % kHashSizeStep != 0), kMaxHashSteps);
  // A negative step time counts as zero, so it can't shorten the plain call deadline.
  const auto per = std::max(timing.hash_per_100mb.count(), std::int64_t{0});
  const auto room = std::numeric_limits<std::int64_t>::max() - std::max(timing.rpc.call.count(), std::int64_t{0});
  // Dividing the room left above the call deadline tests for overflow without multiplying first.
  // When the product wouldn't fit, the deadline becomes the largest value instead of wrapping to a
  // negative one.
  if (per != 0 && static_cast<std::int64_t>(steps) > room / per) return std::chrono::nanoseconds::max();
  return timing.rpc.call + std::chrono::nanoseconds(per * static_cast<std::int64_t>(steps));
}

Task<Result<std::vector<proto::EntryMeta>>> list_dir_rpc(Session session, std::string path, CallTiming timing) {
  // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
  Request req = Request::List{std::move(path)};
  Result<Response> got = co_await call(session, std::move(req), timing.rpc);
  auto reply = rpc::expect_response<Response::Entries>(std::move(got));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::move(reply->entries);
}

Task<Result<proto::EntryMeta>> stat_rpc(Session session, std::string path, CallTiming timing) {
  Request req = Request::Stat{std::move(path)};
  Result<Response> got = co_await call(session, std::move(req), timing.rpc);
  auto reply = rpc::expect_response<Response::Meta>(std::move(got));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::move(reply->entry);
}

Task<Result<void>> mkdir_rpc(Session session, std::string path, CallTiming timing) {
  Request req = Request::Mkdir{std::move(path)};
  co_return co_await call_expecting_ok(session, std::move(req), timing);
}

Task<Result<void>> remove_rpc(Session session, std::string path, bool recursive, CallTiming timing) {
  Request req = Request::Remove{std::move(path), recursive};
  co_return co_await call_expecting_ok(session, std::move(req), timing);
}

Task<Result<void>> move_rpc(Session session, std::string from, std::string to, CallTiming timing) {
  Request req = Request::Move{std::move(from), std::move(to)};
  co_return co_await call_expecting_ok(session, std::move(req), timing);
}

Task<Result<void>> copy_rpc(Session session, std::string from, std::string to, CallTiming timing) {
  Request req = Request::Copy{std::move(from), std::move(to)};
  co_return co_await call_expecting_ok(session, std::move(req), timing);
}

Task<Result<std::string>> file_version_rpc(Session session, std::string path, std::optional<std::uint64_t> size,
                                           CallTiming timing) {
  // Works on a copy, so the longer limits apply to this request alone.
  rpc::RpcTiming t = timing.rpc;
  t.call = file_version_deadline(size, timing);
  // The answer frame comes only once the server has read the whole file.
  // The frame's own limit stays past the call's, so the call's deadline is
  // the one that ends a slow answer (equal timers could fire in either order).
  const auto past_call = t.call > std::chrono::nanoseconds::max() - std::chrono::seconds(1)
                             ? std::chrono::nanoseconds::max()
                             : t.call + std::chrono::seconds(1);
  // Only ever raises the limit: a 13 second call gives a frame limit of at least 14 seconds, and a
  // longer configured one is kept.
  t.frames.read = std::max<std::chrono::nanoseconds>(t.frames.read, past_call);
  Request req = Request::HashFile{std::move(path)};
  Result<Response> got = co_await call(session, std::move(req), t);
  auto reply = rpc::expect_response<Response::FileHash>(std::move(got), proto::kTextNoFileVersion);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return std::move(reply->hex);
}

}  // namespace linkrill::client
