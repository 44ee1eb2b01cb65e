// The server end of the control protocol on one admitted connection: every
// bidirectional stream the peer opens carries one request, served by its own
// task (read under a deadline, read-only gate, log line, operation, answer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/common/task.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/stream.hpp"
#include "net/server/context.hpp"

namespace linkrill::server {

struct ServeTiming {
  std::chrono::nanoseconds request_deadline = std::chrono::seconds(30);
};

inline constexpr std::size_t kMaxStreamTasks = 64;
inline constexpr std::uint64_t kStreamFailedCode = 1;
inline constexpr std::uint64_t kConnectionOwnerCancelledCode = 6;
inline constexpr std::string_view kConnectionOwnerCancelled = "connection owner cancelled";
inline constexpr std::string_view kReadOnlyRefusal = "文件服务器端开启了只读模式，不能修改";
// A listing that would not fit in one frame.
inline constexpr std::string_view kTextTooManyToList = "目录中的条目过多，无法列出（列表超过单帧 4 MiB 上限）";

// Closes a connection with an application code and a reason.
using ConnectionCloser = std::function<void(std::uint64_t code, std::string_view reason)>;

// Serves the connection until accepting a stream fails, with at most 64 live
// stream tasks; then aborts and awaits them, releases `guards` and closes the
// connection through `close` (code 6, "connection owner cancelled"). Dropping
// the task does the same without the wait.
Task<void> accept_request_streams(std::shared_ptr<proto::Connection> conn, std::string identity,
                                  std::shared_ptr<FileServiceContext> ctx, ConnectionCloser close,
                                  std::shared_ptr<void> guards = nullptr, ServeTiming timing = {});

// One stream task: serves the stream, then finishes its send half, or on any
// failure (an abort included) resets it and stops the receive half (code 1).
Task<Result<void>> run_stream_task(proto::BiStream stream, std::string identity,
                                   std::shared_ptr<FileServiceContext> ctx, std::shared_ptr<proto::Connection> conn,
                                   ServeTiming timing = {});

// Reads and answers the one request of a stream.
Task<Result<void>> serve_stream(proto::RecvStream& recv, proto::SendStream& send, const std::string& identity,
                                const std::shared_ptr<FileServiceContext>& ctx,
                                const std::shared_ptr<proto::Connection>& conn, ServeTiming timing = {});

// The read-only gate: whether a request modifies a read-only share, named by
// its alias or reached by another name (compared by folder identity).
bool refused_as_read_only(const FileServiceContext& ctx, const proto::Request& req);

}  // namespace linkrill::server
