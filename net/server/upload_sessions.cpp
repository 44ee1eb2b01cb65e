/*
 * Keeps a map from upload id to session, guarded by one mutex. Registering a chunk claims its byte
 * range, and completing it marks it stored; either step makes the session if there is none. When
 * the last chunk is stored and the claimed lengths add up to the total, the session's files,
 * chunks and hold move out to the caller and the entry is erased. Sessions that end by sweep,
 * eviction or drop have their temporary file deleted instead. Public methods lock the mutex
 * themselves and it is not recursive, so they must not call each other; the private helpers that
 * touch sessions rely on the caller's lock.
 */
#include "net/server/upload_sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>


namespace linkrill::server {

namespace {

// Deletes a session's temporary file where its folder still is: while the
// name is still the file the chunks went into, where that is known (else
// the name is the session's own, made from its upload id). Failures are
// ignored (the file may already be gone, or its folder moved away: the
// session's claim ends with it, and the record's sweep looks again).
void delete_temp(ChunkUploadState& s) {
  const UploadFiles& files = s.files;
  if (files.temp_name.empty()) return;
  auto dir = open_upload_folder(files);
  if (!dir) return;
  // The hold's identity comes first because files.temp_id may be unset when the session was made
  // before the file was opened.
  const std::optional<TempFileId> id = s.hold.held() ? std::optional(s.hold.id()) : files.temp_id;
  if (!id) {
    (void)::unlinkat(dir->get(), files.temp_name.c_str(), 0);
  } else if (unlink_if_same(dir->get(), files.temp_name, *id) == 0) {
    s.hold.forget();
  }
}

// The temporary file's identity is left out on purpose: it may change during an upload, and
// follow_temp_file deals with that.
bool same_upload(const ChunkUploadState& s, const proto::ChunkMeta& meta, const UploadFiles& files) {
  // path equality compares component by component
  return s.files.target_path == files.target_path && s.total == meta.total && s.count == meta.count &&
         s.files.folder_id == files.folder_id;
}

}  // namespace

Result<UniqueFd> open_upload_folder(const UploadFiles& files) {
  UniqueFd dir = open_folder_below(files.root, files.folder);
  if (!dir.valid()) return fail(Error::from_errno(errno, std::string(kTextUploadFolderChanged)));
  // The same path can lead to another directory after a rename, so the identity decides. A file_id
  // without a value compares unequal and is refused too.
  if (file_id(dir.get()) != files.folder_id) return fail(ErrorKind::NotFound, std::string(kTextUploadFolderChanged));
  return dir;
}

UploadSessions::UploadSessions(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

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
    // Strictly greater: a session idle for exactly 300 s stays, one idle for 301 s goes.
    if (now - it->second.last_activity > kIdleLimit) {
      delete_temp(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

bool UploadSessions::make_room_locked(const std::string& owner) {
  // The keys are views into the sessions' owner strings, so they must not be used once a session
  // is erased.
  std::map<std::string_view, std::size_t> held;
  for (const auto& [id, s] : sessions_) ++held[s.owner];
  const std::size_t own = held[owner];
  if (own >= kMaxSessionsPerPeer) return false;
  if (sessions_.size() < kMaxSessions) return true;
  // Identities cost nothing, so a full table must not lock newcomers out:
  // the peer holding the most gives up its least recently active upload.
  auto most = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Past this check the victim is another peer with at least one session, so the search below
  // always finds an entry. With owner at 14 and the largest at 16 a place is freed; at 15 against
  // 15 the newcomer is refused.
  if (most->second <= own) return false;
  const std::string victim(most->first);
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->second.owner == victim && (oldest == sessions_.end() || it->second.last_activity < oldest->second.last_activity))
      oldest = it;
  delete_temp(oldest->second);
  sessions_.erase(oldest);
  return true;
}

void UploadSessions::follow_temp_file(ChunkUploadState& s, const std::optional<TempFileId>& temp) {
  if (!temp || s.files.temp_id == temp) return;
  // Chunks stored into a file that was removed or replaced since are not
  // in this one.
  if (s.files.temp_id) {
    // Claimed ranges stay, so a chunk sent again must still match the range it claimed before.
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
    // The sweep runs only when the id has no session, so a late chunk still revives its own idle
    // session if nothing has swept it yet.
    sweep_idle_locked(clock_->monotonic());
    if (!make_room_locked(owner)) return fail(ErrorKind::Other, std::string(kTextTooManyUploads));
    // A session made here passes all the checks below, being built from the same metadata and
    // having no claims, so a refusal leaves no empty session behind.
    it = sessions_.emplace(meta.upload_id, new_state(meta, files, owner)).first;
  }
  ChunkUploadState& s = it->second;
  // Tested before same_upload, which also compares the folder and would answer with the general
  // metadata conflict.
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
  // Here the sweep comes before the lookup, so this upload's own session can be swept if it was
  // idle too long; the new one then has no claimed ranges.
  sweep_idle_locked(now);
  auto it = sessions_.find(meta.upload_id);
  if (it == sessions_.end()) {
    if (!make_room_locked(owner)) return Conflict{};
    it = sessions_.emplace(meta.upload_id, new_state(meta, files, owner)).first;
  }
  ChunkUploadState& s = it->second;
  if (!same_upload(s, meta, files)) return Conflict{};
  // Must come before the insert, or a change of temporary file would also clear the chunk just
  // stored.
  follow_temp_file(s, files.temp_id);
  s.finished_chunks.insert(meta.index);
  // A chunk stored again without a digest loses its earlier one, which described the previous
  // bytes.
  if (digest) s.chunk_digests[meta.index] = *digest;
  else s.chunk_digests.erase(meta.index);
  s.last_activity = now;
  // The set counts a repeated chunk once, so retries cannot complete an upload early.
  if (s.finished_chunks.size() < s.count) return Incomplete{};
  std::uint64_t claimed = 0;
  for (const auto& [index, range] : s.claimed_ranges) claimed += range.second;
  // Registered ranges never overlap, so a sum equal to the total means no gap. Claims [0, 10) and
  // [20, 30) of 30 add up to 20 and give Conflict; the session stays until it is dropped or swept.
  if (claimed != s.total) return Conflict{};
  // The files and hold are moved out while the entry is still in the map; erasing it under the
  // same lock keeps other callers from seeing the emptied session.
  Complete done{std::move(s.files), {}, std::move(s.hold)};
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
  // After a completion the id is gone, so a late drop cannot delete the file handed to the caller.
  if (it == sessions_.end()) return;
  delete_temp(it->second);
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

void UploadSessions::keep_temp_hold(const std::string& upload_id, const TempHold& hold) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(upload_id);
  if (it == sessions_.end() || !hold.held()) return;
  TempHold& kept = it->second.hold;
  // A hold on the same file is kept as it is; only a different identity replaces it.
  if (!kept.held() || kept.id() != hold.id()) kept = hold.share();
}

}  // namespace linkrill::server
