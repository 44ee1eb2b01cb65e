// The chunked-upload session table: per upload id, where the file is being
// assembled, where it must end up, which byte range each chunk claimed and
// which chunks are stored. It refuses chunks that contradict their session,
// decides under its lock which single chunk completes an upload, and forgets
// sessions idle for more than 300 s (swept when a chunk completes and before
// a new session is made). Sessions are bounded per peer and in all, and hold
// no descriptor: their folder is found again by path and identity. It also
// knows the temporary files of the single-stream uploads under way, which
// the sweep of stale temporaries must leave alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/common/clock.hpp"
#include "net/common/error.hpp"
#include "net/proto/records.hpp"
#include "net/server/paths.hpp"

namespace linkrill::server {

inline constexpr std::string_view kTextChunkMetaConflict = "分片元数据冲突";
inline constexpr std::string_view kTextChunkRangeConflict = "分片区间冲突";
inline constexpr std::string_view kTextChunkRangeOverlap = "分片区间重叠";
inline constexpr std::string_view kTextUploadFolderChanged = "上传目录已被移动或替换";
inline constexpr std::string_view kTextTooManyUploads = "未完成的分片上传过多，请稍后重试";

// What tells one temporary file from another that took its name: its
// identity and, where the file system records it, its birth time (a file
// made again after a removal often gets the same inode number).
struct TempFileId {
  FileId file;
  std::int64_t born_s = 0;
  std::uint32_t born_ns = 0;
  bool operator==(const TempFileId&) const = default;
};
std::optional<TempFileId> temp_file_id(int fd);

// The temporary file of an upload and its target, both in one folder: the
// folder `folder` below the root path `root`, whose identity was `folder_id`
// when the chunk resolved it. Whoever acts on the files later opens the
// folder again and acts only when it is still that folder.
struct UploadFiles {
  std::filesystem::path temp_path;
  std::filesystem::path target_path;
  std::string root;
  std::vector<std::string> folder;
  FileId folder_id;
  std::string temp_name;
  std::string target_name;
  // The temporary file the chunk wrote into (unset before it was opened).
  std::optional<TempFileId> temp_id;
};

// The folder of an upload's files, opened again from its root with links
// refused; fails when it is missing or no longer the folder it was.
Result<UniqueFd> open_upload_folder(const UploadFiles& files);

struct ChunkUploadState {
  UploadFiles files;
  std::string owner;  // the peer that started it
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> claimed_ranges;  // index -> (offset, length)
  std::set<std::uint32_t> finished_chunks;
  std::map<std::uint32_t, std::uint64_t> chunk_digests;  // index -> XXH3-64 of the stored bytes
  std::chrono::steady_clock::time_point last_activity;
};

class UploadSessions {
 public:
  static constexpr std::chrono::seconds kIdleLimit{300};
  // Unfinished uploads one peer may hold, and all peers together.
  static constexpr std::size_t kMaxSessionsPerPeer = 16;
  static constexpr std::size_t kMaxSessions = 128;

  struct Incomplete {};
  // The stored chunks: each range with the digest of the bytes received
  // for it, where one was recorded; checked again before the rename.
  struct StoredChunk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::uint64_t> digest;
  };
  struct Complete {
    UploadFiles files;
    std::vector<StoredChunk> chunks;
  };
  struct Conflict {};
  using Outcome = std::variant<Incomplete, Complete, Conflict>;

  explicit UploadSessions(std::shared_ptr<const Clock> clock = real_clock());

  // Records the chunk's range in its upload's session, creating the session
  // for `owner` (after sweeping idle ones). Refusals ("分片元数据冲突",
  // "分片区间冲突", "分片区间重叠", a moved folder, a full table) change
  // nothing.
  Result<void> register_upload_chunk(const proto::ChunkMeta& meta, const UploadFiles& files, std::uint64_t offset,
                                     std::uint64_t length, const std::string& owner = {});
  // Indices of the stored chunks; empty without a session.
  std::vector<std::uint32_t> finished_upload_chunks(const std::string& upload_id) const;
  // The same, for a chunk about to write into the temporary file `temp`: a
  // session whose chunks went into another file (one removed or replaced
  // since) forgets them first, so they are sent again.
  std::vector<std::uint32_t> finished_upload_chunks(const std::string& upload_id, const TempFileId& temp);
  // Sweeps idle sessions, then marks the chunk stored (with the digest of
  // its bytes, when given). Complete hands over the session's files and
  // stored chunks (the session is gone) to exactly one caller. A session
  // swept meanwhile is made again for `owner` when there is room (else
  // Conflict); chunks stored into another temporary file than this one's
  // are forgotten.
  Outcome complete_upload_chunk(const proto::ChunkMeta& meta, const UploadFiles& files, const std::string& owner = {},
                                std::optional<std::uint64_t> digest = std::nullopt);
  // Forgets the session and deletes its temporary file.
  void drop_upload_session(const std::string& upload_id);
  // Marks the upload active now: data of one of its chunks is arriving, so a
  // slow link does not make it look idle.
  void touch_upload_session(const std::string& upload_id);

  std::size_t session_count() const;

  // A single-stream upload's temporary file `name` in `folder`, from its
  // creation until it is renamed or removed.
  void hold_single_temp(const FileId& folder, std::string name);
  void release_single_temp(const FileId& folder, const std::string& name);

  // Whether a session or a running single-stream upload holds the
  // temporary file `name` of the folder `folder`.
  bool holds_temp_file(const FileId& folder, std::string_view name) const;
  // True at most once per idle limit: the caller then looks for temporary
  // files that no session holds (the first time one idle limit after the
  // table was made, whose maker looks at once).
  bool claim_temp_scan();

 private:
  ChunkUploadState new_state(const proto::ChunkMeta& meta, const UploadFiles& files, const std::string& owner) const;
  void sweep_idle_locked(std::chrono::steady_clock::time_point now);
  // Whether `owner` may start one more session. With the table full, the
  // least recently active session of the peer holding the most is given up
  // for it, when that peer holds more than `owner`.
  bool make_room_locked(const std::string& owner);
  // Forgets the chunks stored into another temporary file than `temp`.
  static void follow_temp_file(ChunkUploadState& s, const std::optional<TempFileId>& temp);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, ChunkUploadState> sessions_;
  std::set<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> single_temps_;  // (folder, name)
  std::chrono::steady_clock::time_point last_temp_scan_;
};

// Upload temporary files (chunked: "<name>.upload-p" and 64 hex digits;
// single-stream: "upload-" and 16 hex digits) that `table` does not hold and
// that nobody wrote to for more than the idle limit are left from uploads
// that were abandoned (or from before a restart or a crash): this removes
// those below each root, walking at most kMaxScanEntries entries per root;
// links are never followed. Answers how many were removed.
inline constexpr std::size_t kMaxScanEntries = 200'000;
std::size_t remove_stale_upload_temps(const std::vector<std::string>& roots, const UploadSessions& table,
                                      std::chrono::system_clock::time_point now);

}  // namespace linkrill::server
