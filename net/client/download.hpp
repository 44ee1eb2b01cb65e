// Resumable download of one remote file: the file's version is asked for
// alongside the first chunks, the bytes go into a part file beside the
// target (in checked chunks over up to four parallel streams from 2 MiB on),
// a resume record lists the chunks already written, and the part file
// becomes the target only when its BLAKE3 digest and the server's version
// still agree (a file of one range, read in one go, needs that version only
// once, asked beside its data). The part file is locked by its download from the start to the
// rename, so a second download into the same target is refused. Every wait
// is raced against the transfer's cancel flag. The chunk plan, the retry
// loop and the joining of chunk workers are shared with the upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/client/calls.hpp"
#include "net/client/folder.hpp"
#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/tasks.hpp"
#include "net/proto/frame.hpp"
#include "net/proto/records.hpp"

namespace linkrill::client {

inline constexpr std::uint64_t kChunkThreshold = 2'097'152;
inline constexpr std::uint64_t kMinChunkLen = 4'194'304;
inline constexpr std::uint64_t kMaxChunkCount = 4'096;
inline constexpr std::size_t kMaxChunkWorkers = 4;
inline constexpr int kChunkAttempts = 3;
inline constexpr std::size_t kTransferPiece = 262'144;
// The most a chunk's local file I/O takes in one job on the pool: four pieces.
inline constexpr std::size_t kDiskBatch = 4 * kTransferPiece;

inline constexpr std::string_view kTextNotAFileEntry = "不是文件";
inline constexpr std::string_view kTextDownloadDiscarded = "文件版本已变化或续传内容校验失败，请重新下载";
inline constexpr std::string_view kTextJoinFailed = "分片任务 join 失败";
inline constexpr std::string_view kTextTargetBusy = "另一个下载正在写入同一本地文件，请等它结束后再试";
inline constexpr std::string_view kTextPartReplaced = "下载临时文件在下载期间被删除或替换，目标未替换，请重新下载";
inline constexpr std::string_view kTextPieceReadTimeout = "文件数据读取超时";
inline constexpr std::string_view kTextPieceSendTimeout = "文件数据发送超时";
inline constexpr std::string_view kTextRecordWriteFailed = "写入续传记录失败";
inline constexpr std::string_view kTextPartOpenFailed = "无法打开或创建下载临时文件 {}";

// (bytes done, bytes total); may be called from several workers at once and
// its values may arrive out of order. Empty: no reports.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct TransferTiming {
  // Before the second attempt of a chunk; doubled before the third.
  std::chrono::nanoseconds retry_backoff = std::chrono::milliseconds(200);
  // Opening the stream of a single-stream upload.
  std::chrono::nanoseconds open_stream = std::chrono::seconds(30);
  // Each piece of raw file data read from or written to a stream.
  std::chrono::nanoseconds piece = std::chrono::seconds(30);
  // How often a waiting transfer looks at its cancel flag.
  std::chrono::nanoseconds cancel_poll = std::chrono::milliseconds(100);
  // After a cancel, how long a download waits for its part file to be
  // removed and closed: a disk that hangs keeps that job, not the cancel.
  std::chrono::nanoseconds cancel_release = std::chrono::milliseconds(200);
  // After a cancel that stopped an upload's sending, how long the server's
  // answer is awaited: one that already had every byte has stored them.
  std::chrono::nanoseconds cancel_verdict = std::chrono::milliseconds(300);
  proto::FrameDeadlines frames{};
  CallTiming calls{};
};

struct ChunkRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const ChunkRange&) const = default;
};

// Chunks of max(ceil(S / 4096), 4 MiB) bytes, only the last one shorter;
// none for an empty file.
std::vector<ChunkRange> plan_chunks(std::uint64_t size);

// `text` appended to the last component of the path, as raw path bytes.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view text);

// The resume record beside a download's target.
struct DownloadProgress {
  std::uint64_t size = 0;
  std::set<std::uint32_t> done;
  std::string fingerprint;
  std::string remote;
  std::string version;
  bool operator==(const DownloadProgress&) const = default;
};
// Compact JSON, keys in the order size, done, fingerprint, remote, version.
std::string encode_download_progress(const DownloadProgress& p);
// nullopt for anything that is not exactly such a record.
std::optional<DownloadProgress> parse_download_progress(std::string_view text);

// A chunk worker as a task of its own: the outer result says how the task
// ended (an abort or an escaped exception fails it), the inner one is the
// worker's own.
using ChunkTask = ScopedTask<Result<void>>;
ChunkTask spawn_chunk_worker(Executor ex, Task<Result<void>> worker);

// Waits for the tasks in the order they were started; the first failure in
// that order wins. A task that ended without a result of its own gives
// "分片任务 join 失败" over the reason.
Task<Result<void>> join_chunk_tasks(std::vector<ChunkTask> tasks);

// One chunk into the part file open at `part_fd`, at most three attempts
// with back-off; after the third "块 [{o}+{L}) 重传 3 次仍失败: {last failure}".
// Once the flag is set it ends with the Cancelled failure.
Task<Result<void>> download_chunk(std::shared_ptr<quic::Connection> connection, std::string remote, int part_fd,
                                  std::uint64_t offset, std::uint64_t len, CancelFlag cancel = {},
                                  TransferTiming timing = {});

// One attempt of the download on one session; the entry from the stat at
// its start. A target whose part file another download holds is refused
// with "另一个下载正在写入同一本地文件，请等它结束后再试". Cancelling removes the part
// file and the record; any other failure keeps them for the next attempt. A
// record left beside a target that already holds the server's version (the
// download ended before the record was removed) is removed and nothing is
// fetched again.
Task<Result<proto::EntryMeta>> download_resumable(Session session, std::string remote, std::filesystem::path target,
                                                  ProgressFn progress = {}, CancelFlag cancel = {},
                                                  TransferTiming timing = {});

// One attempt of the download of a file the caller has just listed: its
// entry stands for the stat. A file of one chunk is then read once, beside
// the one version call; when that fails (the file may have changed or gone
// since the listing), download_resumable runs as it always does. Larger
// files go straight to download_resumable.
Task<Result<proto::EntryMeta>> download_listed(Session session, std::string remote, std::filesystem::path target,
                                               proto::EntryMeta listed, ProgressFn progress = {},
                                               CancelFlag cancel = {}, TransferTiming timing = {});

// One attempt of download_file: download_resumable with the caller's
// progress callback and cancel flag.
Task<Result<proto::EntryMeta>> download_with_progress(Session session, std::string remote,
                                                      std::filesystem::path target, ProgressFn progress,
                                                      CancelFlag cancel, TransferTiming timing = {});

// The download under the failover rule.
Task<Result<proto::EntryMeta>> download_file(TransferClient& client, std::string remote, std::filesystem::path target,
                                             ProgressFn progress = {}, CancelFlag cancel = {},
                                             TransferTiming timing = {});

// download_listed under the failover rule.
Task<Result<proto::EntryMeta>> download_listed_file(TransferClient& client, std::string remote,
                                                    std::filesystem::path target, proto::EntryMeta listed,
                                                    ProgressFn progress = {}, CancelFlag cancel = {},
                                                    TransferTiming timing = {});

// Chunk-worker plumbing shared with the upload: the executor new workers
// run on (the runtime's, not the current task's strand).
Task<Executor> worker_executor();
// How retry_chunk names a chunk and when it stops before the third attempt.
struct ChunkRetry {
  std::string name;     // in the log lines
  std::string summary;  // in the failure after the last attempt
  CancelFlag cancel;    // every back-off and attempt is raced against it
  // A failure that no further attempt can mend: it is returned as it is.
  bool (*final_failure)(const Error&) = nullptr;
  // The attempt watches the cancel flag itself (it decides how its last
  // answer ends), so it is not raced against it here.
  bool attempt_heeds_cancel = false;
};
// One chunk tried up to three times, with the back-off before the second
// and third attempt; each retry and each failure is logged at debug level as
// "{name} 第 {n} 次尝试（退避 {d} 后重传）" and "{name} 第 {n} 次尝试失败: {why}",
// and after the third the failure is "{summary} 重传 3 次仍失败" over the last one.
// Once the cancel flag is set it ends with the Cancelled failure.
Task<Result<void>> retry_chunk(std::function<Task<Result<void>>()> attempt, ChunkRetry how, TransferTiming timing);
// The back-off before attempt `n` (2 or 3).
std::chrono::nanoseconds retry_delay(const TransferTiming& timing, int n);
// A duration as "200ms", for log lines.
std::string duration_text(std::chrono::nanoseconds d);
// A progress report with the done figure capped at the total.
void report(const ProgressFn& progress, std::uint64_t done, std::uint64_t total);
// Resume records: read whole (nullopt when unreadable), written through a
// temporary sibling forced to storage and renamed over the old one, removed
// quietly.
std::optional<std::string> read_text(const std::filesystem::path& path);
Result<void> write_record(const std::filesystem::path& record, const std::string& text);
void remove_quietly(const std::filesystem::path& p);
// The temporary sibling of a record: its ".json" replaced by ".tmp", so it is
// never a longer name than the record. A download writes its record under
// its part file's lock; two uploads of one file writing at once can at worst
// leave a record that does not parse, which counts as absent.
std::filesystem::path record_temporary(const std::filesystem::path& record);

}  // namespace linkrill::client
