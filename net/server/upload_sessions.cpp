#include "net/server/upload_sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "net/server/tree_walk.hpp"

namespace linkrill::server {

namespace {

// Deletes a temporary file where its folder still is; failures are ignored
// (the file may already be gone, or its folder moved away).
void delete_temp(const UploadFiles& files) {
  if (files.temp_name.empty()) return;
  auto dir = open_upload_folder(files);
  if (dir) (void)::unlinkat(dir->get(), files.temp_name.c_str(), 0);
}

bool same_upload(const ChunkUploadState& s, const proto::ChunkMeta& meta, const UploadFiles& files) {
  // path equality compares component by component
  return s.files.target_path == files.target_path && s.total == meta.total && s.count == meta.count &&
         s.files.folder_id == files.folder_id;
}

}  // namespace

std::optional<TempFileId> temp_file_id(int fd) {
  struct ::statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  TempFileId id;
  id.file = {::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
  if (sx.stx_mask & STATX_BTIME) {
    id.born_s = sx.stx_btime.tv_sec;
    id.born_ns = sx.stx_btime.tv_nsec;
  }
  return id;
}

Result<UniqueFd> open_upload_folder(const UploadFiles& files) {
  UniqueFd dir = open_folder_below(files.root, files.folder);
  if (!dir.valid()) return fail(Error::from_errno(errno, std::string(kTextUploadFolderChanged)));
  if (file_id(dir.get()) != files.folder_id) return fail(ErrorKind::NotFound, std::string(kTextUploadFolderChanged));
  return dir;
}

UploadSessions::UploadSessions(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), last_temp_scan_(clock_->monotonic()) {}

ChunkUploadState UploadSessions::new_state(const proto::ChunkMeta& meta, const UploadFiles& files,
                                           const std::string& owner) const {
  ChunkUploadState s;
  s.files = files;
  s.owner = owner;
  s.total = meta.total;
  s.count = meta.count;
  s.last_activity = clock_->monotonic();
  return s;
}

void UploadSessions::sweep_idle_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_activity > kIdleLimit) {
      delete_temp(it->second.files);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

bool UploadSessions::make_room_locked(const std::string& owner) {
  std::map<std::string_view, std::size_t> held;
  for (const auto& [id, s] : sessions_) ++held[s.owner];
  const std::size_t own = held[owner];
  if (own >= kMaxSessionsPerPeer) return false;
  if (sessions_.size() < kMaxSessions) return true;
  // Identities cost nothing, so a full table must not lock newcomers out:
  // the peer holding the most gives up its least recently active upload.
  auto most = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most->second <= own) return false;
  const std::string victim(most->first);
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->second.owner == victim && (oldest == sessions_.end() || it->second.last_activity < oldest->second.last_activity))
      oldest = it;
  delete_temp(oldest->second.files);
  sessions_.erase(oldest);
  return true;
}

void UploadSessions::follow_temp_file(ChunkUploadState& s, const std::optional<TempFileId>& temp) {
  if (!temp || s.files.temp_id == temp) return;
  // Chunks stored into a file that was removed or replaced since are not
  // in this one.
  if (s.files.temp_id) {
    s.finished_chunks.clear();
    s.chunk_digests.clear();
  }
  s.files.temp_id = temp;
}

Result<void> UploadSessions::register_upload_chunk(const proto::ChunkMeta& meta, const UploadFiles& files,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   const std::string& owner) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(meta.upload_id);
  if (it == sessions_.end()) {
    sweep_idle_locked(clock_->monotonic());
    if (!make_room_locked(owner)) return fail(ErrorKind::Other, std::string(kTextTooManyUploads));
    it = sessions_.emplace(meta.upload_id, new_state(meta, files, owner)).first;
  }
  ChunkUploadState& s = it->second;
  if (s.files.target_path == files.target_path && s.files.folder_id != files.folder_id)
    return fail(ErrorKind::InvalidInput, std::string(kTextUploadFolderChanged));
  if (!same_upload(s, meta, files)) return fail(ErrorKind::InvalidInput, std::string(kTextChunkMetaConflict));
  for (const auto& [index, range] : s.claimed_ranges) {
    const auto [other_offset, other_length] = range;
    if (index == meta.index) {
      if (other_offset != offset || other_length != length) {
        return fail(ErrorKind::InvalidInput, std::string(kTextChunkRangeConflict));
      }
      continue;
    }
    // Ranges are within total <= 2^44, so these sums cannot wrap.
    if (offset < other_offset + other_length && other_offset < offset + length) {
      return fail(ErrorKind::InvalidInput, std::string(kTextChunkRangeOverlap));
    }
  }
  s.claimed_ranges[meta.index] = {offset, length};
  s.last_activity = clock_->monotonic();
  return {};
}

std::vector<std::uint32_t> UploadSessions::finished_upload_chunks(const std::string& upload_id) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(upload_id);
  if (it == sessions_.end()) return {};
  return {it->second.finished_chunks.begin(), it->second.finished_chunks.end()};
}

std::vector<std::uint32_t> UploadSessions::finished_upload_chunks(const std::string& upload_id,
                                                                  const TempFileId& temp) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(upload_id);
  if (it == sessions_.end()) return {};
  follow_temp_file(it->second, temp);
  return {it->second.finished_chunks.begin(), it->second.finished_chunks.end()};
}

UploadSessions::Outcome UploadSessions::complete_upload_chunk(const proto::ChunkMeta& meta, const UploadFiles& files,
                                                              const std::string& owner,
                                                              std::optional<std::uint64_t> digest) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto now = clock_->monotonic();
  sweep_idle_locked(now);
  auto it = sessions_.find(meta.upload_id);
  if (it == sessions_.end()) {
    if (!make_room_locked(owner)) return Conflict{};
    it = sessions_.emplace(meta.upload_id, new_state(meta, files, owner)).first;
  }
  ChunkUploadState& s = it->second;
  if (!same_upload(s, meta, files)) return Conflict{};
  follow_temp_file(s, files.temp_id);
  s.finished_chunks.insert(meta.index);
  if (digest) s.chunk_digests[meta.index] = *digest;
  else s.chunk_digests.erase(meta.index);
  s.last_activity = now;
  if (s.finished_chunks.size() < s.count) return Incomplete{};
  std::uint64_t claimed = 0;
  for (const auto& [index, range] : s.claimed_ranges) claimed += range.second;
  if (claimed != s.total) return Conflict{};
  Complete done{std::move(s.files), {}};
  for (const auto& [index, range] : s.claimed_ranges) {
    auto d = s.chunk_digests.find(index);
    done.chunks.push_back({range.first, range.second, d == s.chunk_digests.end() ? std::nullopt : std::optional(d->second)});
  }
  sessions_.erase(it);
  return done;
}

void UploadSessions::drop_upload_session(const std::string& upload_id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(upload_id);
  if (it == sessions_.end()) return;
  delete_temp(it->second.files);
  sessions_.erase(it);
}

void UploadSessions::touch_upload_session(const std::string& upload_id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(upload_id);
  if (it != sessions_.end()) it->second.last_activity = clock_->monotonic();
}

std::size_t UploadSessions::session_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sessions_.size();
}

void UploadSessions::hold_single_temp(const FileId& folder, std::string name) {
  std::lock_guard<std::mutex> g(mutex_);
  single_temps_.emplace(std::pair(folder.dev, folder.ino), std::move(name));
}

void UploadSessions::release_single_temp(const FileId& folder, const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  single_temps_.erase(std::pair(std::pair(folder.dev, folder.ino), name));
}

bool UploadSessions::holds_temp_file(const FileId& folder, std::string_view name) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (single_temps_.contains(std::pair(std::pair(folder.dev, folder.ino), std::string(name)))) return true;
  for (const auto& [id, s] : sessions_)
    if (s.files.folder_id == folder && s.files.temp_name == name) return true;
  return false;
}

bool UploadSessions::claim_temp_scan() {
  std::lock_guard<std::mutex> g(mutex_);
  const auto now = clock_->monotonic();
  if (now - last_temp_scan_ <= kIdleLimit) return false;
  last_temp_scan_ = now;
  return true;
}

namespace {

// "<anything>.upload-p" and 64 lower-case hex digits.
bool chunk_temp_like(std::string_view name) {
  constexpr std::string_view kMark = ".upload-p";
  if (name.size() < kMark.size() + 64) return false;
  const std::string_view digits = name.substr(name.size() - 64);
  if (name.substr(name.size() - 64 - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "upload-" and 16 lower-case hex digits.
bool single_temp_like(std::string_view name) {
  constexpr std::string_view kMark = "upload-";
  if (name.size() != kMark.size() + 16 || !name.starts_with(kMark)) return false;
  const std::string_view digits = name.substr(kMark.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::size_t remove_stale_upload_temps(const std::vector<std::string>& roots, const UploadSessions& table,
                                      std::chrono::system_clock::time_point now) {
  const auto cutoff = now - UploadSessions::kIdleLimit;
  std::size_t removed = 0;
  for (const std::string& root : roots) {
    UniqueFd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) continue;
    FolderWalk walk(base.get(), FolderWalk::Resume::AfterLast, kMaxTreeDepth + 1);
    if (!walk.begin(".")) continue;
    std::size_t seen = 0;
    while (!walk.empty() && seen < kMaxScanEntries) {
      auto next = walk.next_entry();
      if (!next) break;
      const char* entry = *next;
      if (!entry) {
        walk.leave();
        continue;
      }
      ++seen;
      const int here = walk.here();
      struct ::stat st {};
      if (::fstatat(here, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (walk.full()) continue;
        const std::string child = entry;
        if (auto entered = walk.enter(child); !entered) break;
        continue;
      }
      if (!S_ISREG(st.st_mode) || !(chunk_temp_like(entry) || single_temp_like(entry))) continue;
      const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (written >= cutoff) continue;
      auto folder = file_id(here);
      if (!folder || table.holds_temp_file(*folder, entry)) continue;
      if (::unlinkat(here, entry, 0) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace linkrill::server
