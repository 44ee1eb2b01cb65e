#include "net/server/serve.hpp"

#include <functional>
#include <stop_token>
#include <vector>

#include "net/common/lane.hpp"
#include "net/common/tasks.hpp"
#include "net/common/timeout.hpp"
#include "net/proto/frame.hpp"
#include "net/server/download.hpp"
#include "net/server/file_ops.hpp"
#include "net/server/paths.hpp"
#include "net/server/server_details.hpp"
#include "net/server/service_log.hpp"
#include "net/server/upload.hpp"

namespace linkrill::server {

namespace {

using proto::Request;
using proto::Response;

Response error_response(std::string text) { return Response::Error{std::move(text)}; }

proto::EntryMeta to_entry_meta(const FileEntry& e) {
  return proto::EntryMeta{e.name, e.is_dir ? proto::EntryKind::Dir : proto::EntryKind::File, e.size, e.modified_ms};
}

// A file operation's result as the Response the requester reads: the
// outermost message of a failure only.
template <class T, class F>
Response answer_with(Result<T> r, F&& on_success) {
  if (!r) return error_response(r.error().text());
  if constexpr (std::is_void_v<T>) {
    return on_success();
  } else {
    return on_success(std::move(*r));
  }
}

Response ok() { return Response::Ok{}; }

// Like answer_with, but a stopped operation (the stream was aborted) is a
// failure of the stream, not an answer.
template <class T, class F>
Result<Response> stopped_or(Result<T> r, F&& on_success) {
  if (!r && r.error().is(ErrorKind::Cancelled)) return fail(std::move(r).error());
  return answer_with(std::move(r), std::forward<F>(on_success));
}

// Request kinds served elsewhere that this node does not answer yet.
Response not_supported_yet() { return error_response("该请求类型暂不支持"); }

void log_request(const Request& req) {
  auto log = server_log();
  auto e = [](const std::string& s) { return escape_for_log(s); };
  if (auto* r = req.get<Request::List>()) log->info("列出目录: {}", e(r->path));
  else if (auto* r = req.get<Request::Stat>()) log->info("查看元数据: {}", e(r->path));
  else if (auto* r = req.get<Request::Read>()) log->info("下载文件: {}", e(r->path));
  else if (auto* r = req.get<Request::Write>()) log->info("上传文件: {}", e(r->path));
  else if (auto* r = req.get<Request::Mkdir>()) log->info("创建目录: {}", e(r->path));
  else if (auto* r = req.get<Request::Move>()) log->info("移动/重命名: {} → {}", e(r->from), e(r->to));
  else if (auto* r = req.get<Request::Copy>()) log->info("复制: {} → {}", e(r->from), e(r->to));
  else if (auto* r = req.get<Request::Remove>()) log->info("删除: {}", e(r->path));
}

using FileWork = std::function<Result<Response>(std::stop_token)>;

// The work of one file request, the lane it runs on and the path it is
// counted under. Its failure (HashFile, or a stop) ends the stream without
// an answer.
struct FileJob {
  FileWork work;
  bool long_job = false;
  std::string path;
};

FileJob file_work(std::shared_ptr<FileServiceContext> c, const Request& req) {
  if (auto* r = req.get<Request::List>())
    return {[c, p = r->path](std::stop_token) -> Result<Response> {
      return answer_with(list_directory(*c, p), [](std::vector<FileEntry> list) {
        Response::Entries entries;
        entries.entries.reserve(list.size());
        for (const auto& e : list) entries.entries.push_back(to_entry_meta(e));
        Response listed(std::move(entries));
        // Peers rely on the frame limit, so a folder past it is refused in
        // words rather than with a reset stream.
        if (proto::response_encoded_len(listed) > proto::kMaxFramePayload)
          return error_response(std::string(kTextTooManyToList));
        return listed;
      });
    }, false, r->path};
  if (auto* r = req.get<Request::Stat>())
    return {[c, p = r->path](std::stop_token) -> Result<Response> {
      return answer_with(stat_entry(*c, p), [](FileEntry e) { return Response(Response::Meta{to_entry_meta(e)}); });
    }, false, r->path};
  if (auto* r = req.get<Request::Mkdir>())
    return {[c, p = r->path](std::stop_token) -> Result<Response> { return answer_with(make_directory(*c, p), ok); },
            false, r->path};
  // A move is a rename; only across file systems does it copy (stoppable).
  if (auto* r = req.get<Request::Move>())
    return {[c, f = r->from, t = r->to](std::stop_token stop) -> Result<Response> {
      return stopped_or(move_path(*c, f, t, stop), ok);
    }, false, r->from};
  if (auto* r = req.get<Request::Copy>())
    return {[c, f = r->from, t = r->to](std::stop_token stop) -> Result<Response> {
      return stopped_or(copy_path(*c, f, t, stop), ok);
    }, true, r->from};
  if (auto* r = req.get<Request::Remove>())
    return {[c, p = r->path, rec = r->recursive](std::stop_token stop) -> Result<Response> {
      return stopped_or(remove_path(*c, p, rec, stop), ok);
    }, r->recursive, r->path};
  if (auto* r = req.get<Request::HashFile>())
    return {[c, p = r->path](std::stop_token stop) -> Result<Response> {
      auto resolved = resolve_request_path(*c, p);
      if (!resolved) return fail(resolved.error().to_error());
      LR_TRY_ASSIGN(std::string hex, hash_file_blake3(*resolved, stop, c->digest_cache.get()));
      return Response(Response::FileHash{std::move(hex)});
    }, true, r->path};
  return {};
}

Task<Result<Response>> answer(const Request& req, const std::shared_ptr<FileServiceContext>& ctx,
                              const std::string& identity) {
  if (auto job = file_work(ctx, req); job.work) {
    Lane& lane = job.long_job ? ctx->lanes->transfer : ctx->lanes->metadata;
    const LaneJob key{identity, job.path};
    auto done = co_await run_in_lane(lane, key, job.work);
    if (done) co_return std::move(*done);
    // A lane that cannot take the job answers at once, in words; an aborted
    // stream, and HashFile, which has no answer for failures, end unanswered.
    if (done.error().is(ErrorKind::Cancelled) || req.is<Request::HashFile>()) co_return fail(std::move(done).error());
    co_return error_response(done.error().text());
  }
  const SignalHub& hub = *ctx->signaling_hub;
  if (auto* r = req.get<Request::SignalSend>()) co_return hub.signal_send(*r);
  if (auto* r = req.get<Request::PollSignals>()) co_return hub.poll_signals(*r);
  if (req.is<Request::ListOnline>()) co_return hub.list_online_nodes();
  if (auto* r = req.get<Request::LookupNode>()) co_return hub.lookup_node(*r);
  if (req.is<Request::GetDirectoryInfo>()) co_return hub.directory_info();
  if (req.is<Request::GetCapabilities>()) co_return Response(Response::Capabilities{proto::kFileServiceCapabilities});
  if (req.is<Request::GetServerInfo>()) co_return server_details_snapshot(*ctx);
  // Read, Write and the reliable mailboxes are served in serve_stream.
  co_return not_supported_yet();
}

// Decides how a stream ends when its task ends, however that happens: a
// stream whose send half was not finished normally is reset and stopped.
struct StreamEnd {
  proto::BiStream& stream;
  bool finished = false;
  ~StreamEnd() {
    if (finished) return;
    if (stream.send) stream.send->reset(kStreamFailedCode);
    if (stream.recv) stream.recv->stop(kStreamFailedCode);
  }
};

}  // namespace

// The paths a modifying request writes to, in the order the gate tests them.
std::vector<std::string> written_paths(const Request& req) {
  if (auto* r = req.get<Request::Write>()) return {r->path};
  if (auto* r = req.get<Request::Mkdir>()) return {r->path};
  if (auto* r = req.get<Request::Move>()) return {r->from, r->to};
  if (auto* r = req.get<Request::Copy>()) return {r->to};
  if (auto* r = req.get<Request::Remove>()) return {r->path};
  return {};
}

bool refused_as_read_only(const FileServiceContext& ctx, const Request& req) {
  for (const std::string& p : written_paths(req))
    if (is_read_only_share(ctx, p) || lies_in_read_only_share(ctx, p)) return true;
  return false;
}

Task<Result<void>> serve_stream(proto::RecvStream& recv, proto::SendStream& send, const std::string& identity,
                                const std::shared_ptr<FileServiceContext>& ctx,
                                const std::shared_ptr<proto::Connection>& conn, ServeTiming timing) {
  // The frame's own limit starts with it, so one no shorter than the
  // request's deadline never ends the read first and gets no timer.
  const auto frame_limit =
      timing.request_deadline <= proto::kFrameDeadline ? proto::kNoFrameDeadline : proto::kFrameDeadline;
  auto req = co_await with_timeout(timing.request_deadline, proto::read_request_timed(recv, frame_limit),
                                   Error(ErrorKind::TimedOut, "读取请求超时"));
  if (!req) co_return fail(std::move(req).error());
  // The gate reads the file system (folder identities), so it runs on the
  // metadata lane, and only for requests that write; without a read-only
  // share it refuses nothing, and no trip to the lane is made.
  if (const auto written = written_paths(*req); !ctx->read_only_aliases.empty() && !written.empty()) {
    const Request* gated = &*req;
    const FileServiceContext* c = ctx.get();
    const LaneJob key{identity, written.front()};
    auto refused = co_await run_in_lane(ctx->lanes->metadata, key, [c, gated] { return refused_as_read_only(*c, *gated); });
    if (!refused && refused.error().is(ErrorKind::Cancelled)) co_return fail(std::move(refused).error());
    if (!refused || *refused) {
      const Response refusal = error_response(refused ? std::string(kReadOnlyRefusal) : refused.error().text());
      co_return co_await proto::send_response_timed(send, refusal);
    }
  }
  log_request(*req);
  if (ctx->test_hooks && ctx->test_hooks->on_request) ctx->test_hooks->on_request(*req);
  // Read and Write carry raw data between their frames; the reliable
  // mailboxes need the requester and, for Subscribe, this connection.
  if (auto* r = req->get<Request::Read>()) {
    Request::Read read = *r;
    co_return co_await serve_read(std::move(read), ctx, send, identity);
  }
  if (auto* r = req->get<Request::Write>()) {
    Request::Write write = *r;
    co_return co_await serve_write(std::move(write), ctx, ctx->upload_sessions, identity, recv, send);
  }
  ReliableMailboxes& mailboxes = *ctx->signaling_hub->reliable_mailboxes;
  std::optional<Response> reliable;
  if (req->is<Request::Subscribe>()) {
    reliable = mailboxes.subscribe_pushes(identity, conn);
  } else if (auto* r = req->get<Request::V2SignalSend>()) {
    Request::V2SignalSend signal = *r;
    reliable = co_await mailboxes.v2_signal_send(identity, std::move(signal));
  } else if (auto* r = req->get<Request::PollReliable>()) {
    LR_CO_TRY_ASSIGN(reliable, co_await mailboxes.poll_reliable(identity, *r));
  } else if (auto* r = req->get<Request::AckSignals>()) {
    LR_CO_TRY_ASSIGN(reliable, mailboxes.ack_signals(identity, *r));
  }
  if (reliable) co_return co_await proto::send_response_timed(send, *reliable);
  auto resp = co_await answer(*req, ctx, identity);
  if (!resp) co_return fail(std::move(resp).error());
  co_return co_await proto::send_response_timed(send, *resp);
}

Task<Result<void>> run_stream_task(proto::BiStream stream, std::string identity,
                                   std::shared_ptr<FileServiceContext> ctx, std::shared_ptr<proto::Connection> conn,
                                   ServeTiming timing) {
  StreamEnd end{stream};
  auto served = co_await serve_stream(*stream.recv, *stream.send, identity, ctx, conn, timing);
  if (served) {
    (void)co_await stream.send->finish();
    end.finished = true;
    co_return Result<void>{};
  }
  // An abort (the connection ended) is an abnormal end of the task, not a
  // failed request: it logs nothing here.
  if (served.error().is(ErrorKind::Cancelled)) co_return fail(std::move(served).error());
  server_log()->warn("请求处理失败: {}", escape_for_log(served.error().message()));
  co_return Result<void>{};
}

Task<void> accept_request_streams(std::shared_ptr<proto::Connection> conn, std::string identity,
                                  std::shared_ptr<FileServiceContext> ctx, ConnectionCloser close,
                                  std::shared_ptr<void> guards, ServeTiming timing) {
  // Runs however the task ends, dropped included.
  struct OnExit {
    ConnectionCloser close;
    std::shared_ptr<void> guards;
    ~OnExit() {
      guards.reset();
      if (close) close(kConnectionOwnerCancelledCode, kConnectionOwnerCancelled);
    }
  } on_exit{std::move(close), std::move(guards)};
  if (ctx->test_hooks && ctx->test_hooks->on_connection) ctx->test_hooks->on_connection(conn);

  TaskSet<void> tasks(co_await asio::this_coro::executor);
  auto note = [](const Result<std::optional<Result<void>>>& r) {
    if (r && *r && !**r) server_log()->warn("stream task failed: {}", escape_for_log((**r).error().message()));
  };
  for (;;) {
    while (tasks.size() > tasks.live()) note(co_await tasks.join_next());
    if (tasks.live() >= kMaxStreamTasks) {
      // The next stream waits in the transport until a task ends.
      auto r = co_await tasks.join_next();
      if (!r) break;  // this task itself was aborted
      note(r);
      continue;
    }
    auto stream = co_await conn->accept_bi();
    if (!stream) break;
    tasks.spawn(run_stream_task(std::move(*stream), identity, ctx, conn, timing));
  }
  co_await tasks.shutdown();
}

}  // namespace linkrill::server
