/*
 * Keeps a map of temporary files, keyed by device and inode and guarded by one mutex, together
 * with the stored bytes that let it survive a restart. The stored form is read on first use.
 * Taking a claim on a new file writes the whole record out before the claim is returned, while
 * ending a claim changes memory only. A sweep copies the unclaimed entries, checks and unlinks
 * their files with the mutex free, then drops the settled entries and stores what changed. Removal
 * depends on the file's identity at its place, so a matching name is not enough.
 */
#include "net/server/upload_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/common/hash.hpp"
#include "net/proto/codec.hpp"
#include "net/server/service_log.hpp"

namespace linkrill::server {

namespace {

constexpr std::string_view kMagic = "LRUPTMP1";

proto::Bytes bytes_of(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }
std::string text_of(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

// Owner, claims and order are not stored, so an entry read back belongs to nobody and is open to
// the sweep.
struct StoredEntry {
  proto::Bytes root;
  std::vector<proto::Bytes> folder;
  proto::Bytes name;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t born_s = 0;
  std::uint32_t born_ns = 0;
  LR_WIRE_FIELDS(StoredEntry, root, folder, name, dev, ino, born_s, born_ns)
};

struct StoredRecord {
  std::vector<StoredEntry> entries;
  LR_WIRE_FIELDS(StoredRecord, entries)
};

// Least significant byte first whatever the host's order: 0x0102 is appended as 02 01 and six zero
// bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must pass at least eight bytes. The cast through unsigned char keeps a byte such as
// 0xff from being sign-extended over the higher ones.
std::uint64_t get_u64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
  return v;
}

// Whether `path` is `root` or lies below it, compared segment by segment.
bool within(const std::filesystem::path& path, const std::string& root) {
  // Segments are compared because a plain prefix test would put "/srv/ab/f" inside "/srv/a". The
  // comparison is on the text alone; links are not resolved.
  const std::filesystem::path r = std::filesystem::path(root).lexically_normal();
  const std::filesystem::path p = path.lexically_normal();
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end() || (std::next(ri) == r.end() && ri->empty());  // "a/b/" is "a/b"
}

std::filesystem::path full_path(const TempPlace& place) {
  std::filesystem::path p(place.root);
  for (const auto& s : place.folder) p /= s;
  return p / place.name;
}

// Removed and Gone both let the sweep forget the entry; Kept leaves it recorded for another try.
enum class Look { Removed, Gone, Kept };

// The entry at the place, removed only when it is still the file recorded.
Look remove_if_same(const TempPlace& place, const TempFileId& id) {
  UniqueFd dir = open_folder_below(place.root, place.folder);
  // A missing folder means the recorded place no longer exists. Another error, such as a denied
  // permission, says nothing about the file, so the entry stays.
  if (!dir.valid()) return errno == ENOENT || errno == ENOTDIR ? Look::Gone : Look::Kept;
  const int r = unlink_if_same(dir.get(), place.name, id);
  if (r == 0) return Look::Removed;
  return r == ENOENT || r == ESTALE ? Look::Gone : Look::Kept;
}

}  // namespace

// Nobody but a user who could remove the file anyway can swap the name
// between the look and the removal: the folder must let them change it.
int unlink_if_same(int dirfd, const std::string& name, const TempFileId& id) {
  // With O_PATH the open needs no read permission on the file and does not block on a pipe.
  // Together with O_NOFOLLOW it yields a link itself, which the regular-file test below then turns
  // down.
  UniqueFd at(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) return errno == ENOTDIR ? ENOENT : errno;
  struct ::stat st {};
  if (::fstat(at.get(), &st) != 0) return errno;
  // An identity that cannot be read is an empty optional, which compares unequal to `id`, so the
  // file is left in place.
  if (!S_ISREG(st.st_mode) || temp_file_id(at.get()) != id) return ESTALE;  // someone else's file now
  return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
}

std::optional<TempFileId> temp_file_id(int fd) {
  struct ::statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename in between
  // cannot switch files, and an O_PATH descriptor is enough.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  TempFileId id;
  id.file = {::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
  // Without a birth time both fields stay 0 on recording and on checking alike, and the comparison
  // rests on device and inode.
  if (sx.stx_mask & STATX_BTIME) {
    id.born_s = sx.stx_btime.tv_sec;
    id.born_ns = sx.stx_btime.tv_nsec;
  }
  return id;
}

std::string encode_temp_record(const std::vector<std::pair<TempPlace, TempFileId>>& entries) {
  StoredRecord rec;
  for (const auto& [place, id] : entries) {
    StoredEntry e;
    e.root = bytes_of(place.root);
    for (const auto& s : place.folder) e.folder.push_back(bytes_of(s));
    e.name = bytes_of(place.name);
    e.dev = id.file.dev;
    e.ino = id.file.ino;
    // A time before 1970 is negative; it wraps to unsigned here and the cast in decode_temp_record
    // brings it back.
    e.born_s = static_cast<std::uint64_t>(id.born_s);
    e.born_ns = id.born_ns;
    rec.entries.push_back(std::move(e));
  }
  proto::Bytes body;
  (void)proto::encode_append(rec, body);  // byte strings and numbers only: cannot fail
  std::string out(kMagic);
  out.append(body.begin(), body.end());
  // The checksum covers the body only; the magic is compared directly when decoding.
  put_u64(out, xxh3_64(std::span<const std::uint8_t>(body.data(), body.size())));
  return out;
}

Result<std::vector<std::pair<TempPlace, TempFileId>>> decode_temp_record(std::string_view bytes) {
  if (bytes.size() > UploadTempRecord::kMaxStoredBytes) return fail(ErrorKind::InvalidData, "记录过大");
  // This check also keeps the subtraction below from wrapping. With the 8-byte magic and 8-byte
  // checksum, 116 bytes leave a body of 100, and 16 leave an empty one.
  if (bytes.size() < kMagic.size() + 8 || !bytes.starts_with(kMagic)) return fail(ErrorKind::InvalidData, "记录格式不符");
  const std::string_view body = bytes.substr(kMagic.size(), bytes.size() - kMagic.size() - 8);
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // Checked before decoding, so a torn body is turned down before its fields are parsed.
  if (xxh3_64(raw) != get_u64(bytes.substr(bytes.size() - 8))) return fail(ErrorKind::InvalidData, "记录校验失败");
  LR_TRY_ASSIGN(StoredRecord rec, proto::decode_exact<StoredRecord>(raw));
  std::vector<std::pair<TempPlace, TempFileId>> out;
  for (const auto& e : rec.entries) {
    TempPlace place{text_of(e.root), {}, text_of(e.name)};
    for (const auto& s : e.folder) place.folder.push_back(text_of(s));
    TempFileId id{{e.dev, e.ino}, static_cast<std::int64_t>(e.born_s), e.born_ns};
    out.emplace_back(std::move(place), id);
  }
  return out;
}

TempHold& TempHold::operator=(TempHold&& o) noexcept {
  if (this != &o) {
    // The claim held so far must end before its pointer is overwritten, or its count would stay
    // raised and the sweep would pass that file by. The source is left without a record, so its
    // destructor releases nothing.
    release();
    record_ = std::move(o.record_);
    id_ = o.id_;
  }
  return *this;
}

TempHold TempHold::share() const {
  TempHold h;
  if (!record_) return h;
  // Does nothing if another holder has already forgotten the file; the new claim's release then
  // finds no entry to lower.
  record_->add_hold(id_);
  h.record_ = record_;
  h.id_ = id_;
  return h;
}

void TempHold::release() {
  // Moving the pointer out makes a second call, or the destructor after forget(), a no-op. The
  // local copy keeps the record alive until drop_hold returns.
  if (auto r = std::move(record_)) r->drop_hold(id_, false);
}

void TempHold::forget() {
  if (auto r = std::move(record_)) r->drop_hold(id_, true);
}

std::shared_ptr<UploadTempRecord> UploadTempRecord::make(TempRecordStore store, std::shared_ptr<const Clock> clock) {
  // The constructor is private, which rules out make_shared, and hold() needs an object already
  // owned by a shared_ptr for shared_from_this.
  return std::shared_ptr<UploadTempRecord>(new UploadTempRecord(std::move(store), std::move(clock)));
}

UploadTempRecord::UploadTempRecord(TempRecordStore store, std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)), last_sweep_(clock_->monotonic()) {}

void UploadTempRecord::load_locked() {
  if (loaded_) return;
  // Set before reading, so a failed load is not repeated; the record starts empty and the next
  // successful save replaces what was stored.
  loaded_ = true;
  if (!store_.load) return;
  auto bytes = store_.load();
  if (!bytes) {
    server_log()->warn("上传临时文件记录读取失败（按空记录处理）: {}", bytes.error().message());
    return;
  }
  if (bytes->empty()) return;
  auto decoded = decode_temp_record(*bytes);
  if (!decoded) {
    server_log()->warn("上传临时文件记录已损坏（按空记录处理）: {}", decoded.error().message());
    return;
  }
  for (auto& [place, id] : *decoded) {
    if (entries_.size() >= kMaxEntries) break;
    // Order numbers follow the stored sequence, which save_locked writes by device and inode. A
    // repeated key keeps the later entry.
    entries_[{id.file.dev, id.file.ino}] = Entry{std::move(place), id, {}, 0, next_order_++};
  }
}

Result<void> UploadTempRecord::save_locked() {
  if (!store_.save) return {};
  std::vector<std::pair<TempPlace, TempFileId>> all;
  all.reserve(entries_.size());
  for (const auto& [key, e] : entries_) all.emplace_back(e.place, e.id);
  LR_TRY(store_.save(encode_temp_record(all)));
  // Reached only after a successful save; a failed one leaves the flag set, so the next sweep
  // tries again.
  dirty_ = false;
  return {};
}

bool UploadTempRecord::make_room_locked(const std::string& owner) {
  std::size_t own = 0;
  for (const auto& [key, e] : entries_)
    if (e.holds > 0 && e.owner == owner) ++own;
  // Counts files, not claims: one with three claims counts once, and leftovers count for nobody.
  // With 127 held files the peer may add one more; with 128 it is refused.
  if (own >= kMaxPerPeer) return false;
  if (entries_.size() < kMaxEntries) return true;
  // Full: the oldest leftover nobody holds is given up (its file then stays
  // where it is; it is never removed unrecorded).
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->second.holds == 0 && (oldest == entries_.end() || it->second.order < oldest->second.order)) oldest = it;
  if (oldest == entries_.end()) return false;
  server_log()->warn("上传临时文件记录已满，不再跟踪: {}", escape_for_log(full_path(oldest->second.place).string()));
  entries_.erase(oldest);
  // hold() saves right after this, but if that save fails the store still lists the dropped entry,
  // and the flag makes a later sweep write it out.
  dirty_ = true;
  return true;
}

Result<TempHold> UploadTempRecord::hold(const TempPlace& place, const TempFileId& id, const std::string& owner) {
  std::lock_guard<std::mutex> g(mutex_);
  load_locked();
  const Key key{id.file.dev, id.file.ino};
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.id == id && it->second.place == place) {
    // Already stored, so nothing is written and no limit is checked; the owner stays the one who
    // first recorded it.
    ++it->second.holds;
  } else {
    // A new file, or one that took the identity of a file recorded before.
    std::optional<Entry> before;
    if (it != entries_.end()) {
      // Taken out before room is made, so replacing an entry in a full record of 1,024 leaves
      // 1,023 and costs no other leftover its place. Both failure paths put it back.
      before = std::move(it->second);
      entries_.erase(it);
    }
    if (!make_room_locked(owner)) {
      if (before) entries_.emplace(key, std::move(*before));
      return fail(ErrorKind::Other, std::string(kTextTempRecordFull));
    }
    // Inserted before saving because the save writes the map as it stands; a failed save takes it
    // out again.
    entries_[key] = Entry{place, id, owner, 1, next_order_++};
    if (auto saved = save_locked(); !saved) {
      entries_.erase(key);
      if (before) entries_.emplace(key, std::move(*before));
      return fail(Error(saved.error().kind(), std::string(kTextTempRecordFailed), std::move(saved).error()));
    }
  }
  TempHold h;
  h.record_ = shared_from_this();
  h.id_ = id;
  return h;
}

void UploadTempRecord::add_hold(const TempFileId& id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find({id.file.dev, id.file.ino});
  // The full identity is compared, so a claim on an old file does not count for a newer one that
  // reuses its inode.
  if (it != entries_.end() && it->second.id == id) ++it->second.holds;
}

void UploadTempRecord::drop_hold(const TempFileId& id, bool forget) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find({id.file.dev, id.file.ino});
  if (it == entries_.end() || it->second.id != id) return;
  // Erases the entry even while others hold it; their later releases find nothing and return.
  if (forget) {
    // Stored with the next change: an entry whose file is gone or renamed
    // is dropped by any later sweep anyway.
    entries_.erase(it);
    dirty_ = true;
  } else if (it->second.holds > 0) {
    --it->second.holds;
  }
}

std::size_t UploadTempRecord::sweep(const SweepRoots& roots) {
  // Candidates are taken under the lock, looked at without it (a folder on
  // a slow disk must not stop the uploads), and forgotten under it again
  // unless someone took a hold meanwhile.
  std::vector<std::pair<Key, Entry>> candidates;
  {
    std::lock_guard<std::mutex> g(mutex_);
    load_locked();
    for (const auto& [key, e] : entries_)
      if (e.holds == 0) candidates.emplace_back(key, e);
  }
  std::size_t removed = 0;
  std::vector<Key> done;
  for (const auto& [key, e] : candidates) {
    // The root must match a configured one exactly as text, whereas read-only roots are matched by
    // segment. With "/srv/share" writable and "/srv/share/sub" read-only, a file in "sub" is
    // skipped and stays recorded.
    const bool writable = std::find(roots.writable.begin(), roots.writable.end(), e.place.root) != roots.writable.end();
    const auto path = full_path(e.place);
    const bool read_only = std::any_of(roots.read_only.begin(), roots.read_only.end(),
                                       [&](const std::string& r) { return within(path, r); });
    if (!writable || read_only) continue;
    {
      // Taken again since the candidates were listed: not a leftover.
      std::lock_guard<std::mutex> g(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end() || it->second.holds > 0 || it->second.id != e.id) continue;
    }
    const Look look = remove_if_same(e.place, e.id);
    if (look == Look::Removed) ++removed;
    // If one file is removed, one was replaced and one sits in an unreadable folder, the answer is
    // 1, two entries are forgotten and the third stays.
    if (look != Look::Kept) done.push_back(key);
  }
  std::lock_guard<std::mutex> g(mutex_);
  for (const Key& key : done) {
    auto it = entries_.find(key);
    // A claim taken while the mutex was free keeps its entry.
    if (it != entries_.end() && it->second.holds == 0) {
      entries_.erase(it);
      dirty_ = true;
    }
  }
  // Also stores what drop_hold forgot since the last save. A failure is only logged, since the
  // files are already dealt with.
  if (dirty_) {
    if (auto saved = save_locked(); !saved)
      server_log()->warn("上传临时文件记录保存失败: {}", saved.error().message());
  }
  return removed;
}

bool UploadTempRecord::claim_periodic_sweep() {
  std::lock_guard<std::mutex> g(mutex_);
  const auto now = clock_->monotonic();
  // Exactly 300 seconds is still too early; 301 passes. Checking and setting under one lock lets a
  // single caller win, and that caller has then used up the period.
  if (now - last_sweep_ <= kSweepPeriod) return false;
  last_sweep_ = now;
  return true;
}

std::size_t UploadTempRecord::size() {
  std::lock_guard<std::mutex> g(mutex_);
  load_locked();
  return entries_.size();
}

std::size_t UploadTempRecord::unheld() {
  std::lock_guard<std::mutex> g(mutex_);
  // The first use may block on reading the store; entries loaded from it count as unheld until
  // someone claims them.
  load_locked();
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) { return kv.second.holds == 0; }));
}

}  // namespace linkrill::server
