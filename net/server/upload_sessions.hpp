// The chunked-upload session table: per upload id, where the file is being
// assembled, where it must end up, which byte range each chunk claimed and
// which chunks are stored. It refuses chunks that contradict their session,
// decides under its lock which single chunk completes an upload, and forgets
// sessions idle for more than 300 s (swept only when a chunk completes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

// The temporary file of an upload and its target. Both live in the folder
// `dir` refers to; the table deletes and the uploader renames through it, so
// no path is walked again after the request path was resolved.
struct UploadFiles {
  std::filesystem::path temp_path;
  std::filesystem::path target_path;
  std::shared_ptr<const UniqueFd> dir;
  std::string temp_name;
  std::string target_name;
};

struct ChunkUploadState {
  UploadFiles files;
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> claimed_ranges;  // index -> (offset, length)
  std::set<std::uint32_t> finished_chunks;
  std::chrono::steady_clock::time_point last_activity;
};

class UploadSessions {
 public:
  static constexpr std::chrono::seconds kIdleLimit{300};

  struct Incomplete {};
  struct Complete {
    UploadFiles files;
  };
  struct Conflict {};
  using Outcome = std::variant<Incomplete, Complete, Conflict>;

  explicit UploadSessions(std::shared_ptr<const Clock> clock = real_clock());

  // Records the chunk's range in its upload's session, creating the session.
  // Refusals ("分片元数据冲突", "分片区间冲突", "分片区间重叠") change nothing.
  Result<void> register_upload_chunk(const proto::ChunkMeta& meta, const UploadFiles& files, std::uint64_t offset,
                                     std::uint64_t length);
  // Indices of the stored chunks; empty without a session.
  std::vector<std::uint32_t> finished_upload_chunks(const std::string& upload_id) const;
  // Sweeps idle sessions, then marks the chunk stored. Complete hands over
  // the session's files (the session is gone) to exactly one caller.
  Outcome complete_upload_chunk(const proto::ChunkMeta& meta, const UploadFiles& files);
  // Forgets the session and deletes its temporary file.
  void drop_upload_session(const std::string& upload_id);
  // Marks the upload active now: data of one of its chunks is arriving, so a
  // slow link does not make it look idle.
  void touch_upload_session(const std::string& upload_id);

  std::size_t session_count() const;

 private:
  ChunkUploadState new_state(const proto::ChunkMeta& meta, const UploadFiles& files) const;

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, ChunkUploadState> sessions_;
};

}  // namespace linkrill::server
