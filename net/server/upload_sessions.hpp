// The chunked-upload session table: per upload id, where the file is being
// assembled, where it must end up, which byte range each chunk claimed and
// which chunks are stored. It refuses chunks that contradict their session,
// decides under its lock which single chunk completes an upload, and forgets
// sessions idle for more than 300 s (swept when a chunk completes and before
// a new session is made). Sessions are bounded per peer and in all, and hold
// no descriptor: their folder is found again by path and identity. Each
// session holds its temporary file in the record of upload temporaries, so
// that file is left alone until the session ends; a table that goes away
// lets go of its sessions' files, and the record's sweep removes them.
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
#include "net/server/upload_record.hpp"

namespace linkrill::server {

inline constexpr std::string_view kTextChunkMetaConflict = "分片元数据冲突";
inline constexpr std::string_view kTextChunkRangeConflict = "分片区间冲突";
inline constexpr std::string_view kTextChunkRangeOverlap = "分片区间重叠";
inline constexpr std::string_view kTextUploadFolderChanged = "上传目录已被移动或替换";
inline constexpr std::string_view kTextTooManyUploads = "未完成的分片上传过多，请稍后重试";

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
  // The session's claim on its temporary file in the record.
  TempHold hold;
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
    TempHold hold;  // the session's claim on the temporary file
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
  // The session claims the recorded temporary file `hold` names (in place of
  // a file it held before); nothing without a session.
  void keep_temp_hold(const std::string& upload_id, const TempHold& hold);

  std::size_t session_count() const;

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
};

}  // namespace linkrill::server
