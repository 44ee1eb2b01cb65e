// The Write request: a whole file (single-stream) or one chunk of it
// (chunked, tied together by the upload session table) arrives as raw stream
// data after the request and is stored through a temporary file that is
// renamed onto the target only once the data is complete, so a reader never
// sees a half-written target. Disk writes and hashing run in the file
// service's data lane while the next piece is taken from the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/common/task.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/stream.hpp"
#include "net/server/context.hpp"
#include "net/server/upload_sessions.hpp"

namespace linkrill::server {

inline constexpr std::string_view kTextReceiveFailed = "接收数据失败: ";
inline constexpr std::string_view kTextChunkReceiveFailed = "接收分片失败: ";
inline constexpr std::string_view kTextCommitFailed = "落盘失败: ";
using proto::kTextUploadIdReused;
using proto::kTextUploadTempChanged;

// The temporary name of a chunked upload: the target's name, ".upload-p" and
// the BLAKE3 of the upload id in hex; the front of the target's name is cut
// (between characters) so that the whole stays within `name_max` bytes.
std::string chunk_temp_name(std::string_view target_name, std::string_view upload_id, std::size_t name_max = 255);

// Answers a Write: UploadState, the data, then WriteDigest or an Error
// Response. A returned failure means the stream must be reset. Bytes beyond
// the announced size are never read. `requester` owns the chunked sessions
// it starts.
Task<Result<void>> serve_write(proto::Request::Write req, std::shared_ptr<const FileServiceContext> ctx,
                               std::shared_ptr<UploadSessions> sessions, std::string requester,
                               proto::RecvStream& recv, proto::SendStream& send);

// Removes the recorded upload temporaries that nobody holds any more, in the
// context's writable roots (UploadTempRecord::sweep), on the blocking pool,
// and logs how many went. Run when a context is installed and, at most once
// per sweep period, when a Write arrives.
Task<void> sweep_stale_uploads(std::shared_ptr<const FileServiceContext> ctx);

}  // namespace linkrill::server
