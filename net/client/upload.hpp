// Resumable upload of one local file: below 2 MiB one checked Write on one
// stream; from 2 MiB on checked chunks over up to four parallel streams,
// tied together on the server by an upload id that a resume record beside
// the local file keeps, so that a later upload of the unchanged file skips
// the chunks the server already holds. A chunked upload is accepted only
// when the server's version of the result equals the local file's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/client/download.hpp"

namespace linkrill::client {

inline constexpr std::string_view kTextOpenStreamTimeout = "打开控制流超时";
inline constexpr std::string_view kTextUnexpectedTrailer = "意外尾部响应";
inline constexpr std::string_view kTextUploadVersionMismatch = "上传后的整文件校验失败";
inline constexpr std::string_view kTextLocalFileChanged = "本地文件在上传过程中被修改，请重新上传";
inline constexpr std::string_view kTextCancelOutcomeUnknown = "取消时服务器未答复，无法确认文件是否已保存，请查看远端文件";

// The resume record beside the local file.
struct UploadSession {
  std::string upload_id;  // 32 lower-case hex digits
  std::uint64_t size = 0;
  std::string binding;  // server fingerprint ":" remote path ":" local BLAKE3 hex
  bool operator==(const UploadSession&) const = default;
};
// Compact JSON, keys in the order upload_id, size, binding.
std::string encode_upload_session(const UploadSession& s);
// nullopt for anything that is not exactly such a record, an upload id of
// another form included.
std::optional<UploadSession> parse_upload_session(std::string_view text);

// One attempt of the upload on one session; the remote entry from a stat
// made afterwards. A chunked upload writes its record before the first
// chunk (the digest in it once known). Cancelling a chunked upload removes
// the record; any other failure keeps it, so the next attempt reuses the
// upload id. Once the server has stored the file (every chunk answered, or
// the digest of a single Write, which a cancel while it is awaited still
// asks for) a cancel changes nothing: the upload ends as stored.
Task<Result<proto::EntryMeta>> upload_resumable(Session session, std::filesystem::path local, std::string remote,
                                                ProgressFn progress = {}, CancelFlag cancel = {},
                                                TransferTiming timing = {});

// The upload under the failover rule.
Task<Result<proto::EntryMeta>> upload_file(TransferClient& client, std::filesystem::path local, std::string remote,
                                           ProgressFn progress = {}, CancelFlag cancel = {}, TransferTiming timing = {});

// upload_file for a caller that needs no remote entry back (a folder upload):
// no stat is made once the file is stored.
Task<Result<void>> upload_file_unstated(TransferClient& client, std::filesystem::path local, std::string remote,
                                        ProgressFn progress = {}, CancelFlag cancel = {}, TransferTiming timing = {});

}  // namespace linkrill::client
