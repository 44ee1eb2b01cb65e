// The record of the upload temporary files this service made: each one is
// written down (where it is, and the identity of the file) before its first
// byte, and forgotten once it is renamed onto its target or removed. What the
// record lists and nobody holds any more (an upload abandoned with its
// table, or everything a killed service left) is removed by the sweep, and
// only where the file at that place is still the one recorded: never by its
// name alone, never in a read-only share, never by walking a share. Files
// that merely look like temporaries are never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/common/clock.hpp"
#include "net/common/error.hpp"
#include "net/server/paths.hpp"

namespace linkrill::server {

inline constexpr std::string_view kTextTempRecordFull = "上传临时文件过多，请稍后重试";
inline constexpr std::string_view kTextTempRecordFailed = "记录上传临时文件失败";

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
// Removes `name` of the folder `dirfd` only when it is the regular file `id`
// (never following a link): 0, ESTALE when another file is there, or the
// errno of the look or the removal.
int unlink_if_same(int dirfd, const std::string& name, const TempFileId& id);

// Where a temporary file lies: the folder `folder` below the root `root` (as
// configured), and its name there.
struct TempPlace {
  std::string root;
  std::vector<std::string> folder;
  std::string name;
  bool operator==(const TempPlace&) const = default;
};

// Where the record is kept between runs: `load` gives the stored bytes
// (empty when there are none yet), `save` replaces them durably (on storage
// before it returns). Without a store the record lives in memory only.
struct TempRecordStore {
  std::function<Result<std::string>()> load;
  std::function<Result<void>(std::string_view bytes)> save;
};

// The roots a sweep may act in: the writable shares and the default shared
// directory, and the read-only shares, inside which it never acts.
struct SweepRoots {
  std::vector<std::string> writable;
  std::vector<std::string> read_only;
};

class UploadTempRecord;

// One holder's claim on a recorded temporary file (a request writing into
// it, or the chunked session assembling it): while any is held, the sweep
// leaves the file alone. Released when destroyed.
class TempHold {
 public:
  TempHold() = default;
  TempHold(TempHold&& o) noexcept { *this = std::move(o); }
  TempHold& operator=(TempHold&& o) noexcept;
  TempHold(const TempHold&) = delete;
  TempHold& operator=(const TempHold&) = delete;
  ~TempHold() { release(); }

  bool held() const { return record_ != nullptr; }
  const TempFileId& id() const { return id_; }
  // Another claim on the same file.
  TempHold share() const;
  // The claim ends; the file stays recorded (the sweep removes it once no
  // claim is left).
  void release();
  // The file was renamed onto its target or removed: it is no longer the
  // record's business (whoever else held it too).
  void forget();

 private:
  friend class UploadTempRecord;
  std::shared_ptr<UploadTempRecord> record_;
  TempFileId id_;
};

class UploadTempRecord : public std::enable_shared_from_this<UploadTempRecord> {
 public:
  // Files recorded at once in all, and held for one peer.
  static constexpr std::size_t kMaxEntries = 1'024;
  static constexpr std::size_t kMaxPerPeer = 128;
  // The largest stored record read back (more is treated as corrupt).
  static constexpr std::size_t kMaxStoredBytes = 16u << 20;
  // How often a Write may start a sweep.
  static constexpr std::chrono::seconds kSweepPeriod{300};

  static std::shared_ptr<UploadTempRecord> make(TempRecordStore store = {},
                                                std::shared_ptr<const Clock> clock = real_clock());

  // Blocking. Records the file `id` at `place` for `owner` (durably, before
  // it returns, when it was not recorded yet) and claims it. Fails with
  // kTextTempRecordFull when the peer or the record holds as many as it may,
  // or with kTextTempRecordFailed when the record cannot be stored.
  Result<TempHold> hold(const TempPlace& place, const TempFileId& id, const std::string& owner);

  // Blocking. Removes the files recorded and held by nobody, each only when
  // the entry at its place is still that regular file (looked at through its
  // folder, opened from the root with links refused, and without following
  // a link at the name) and when it lies in a writable root and in no
  // read-only one. Entries whose file is gone or replaced are forgotten;
  // those outside the roots stay for a later sweep. Answers how many files
  // were removed.
  std::size_t sweep(const SweepRoots& roots);

  // True at most once per sweep period (the first time one period after the
  // record was made, since its maker sweeps at once).
  bool claim_periodic_sweep();

  // Recorded files, and those nobody holds (tests and diagnostics).
  std::size_t size();
  std::size_t unheld();

 private:
  friend class TempHold;
  struct Entry {
    TempPlace place;
    TempFileId id;
    std::string owner;
    std::size_t holds = 0;
    std::uint64_t order = 0;  // when it was recorded, for giving up the oldest leftover
  };
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  UploadTempRecord(TempRecordStore store, std::shared_ptr<const Clock> clock);
  void load_locked();
  Result<void> save_locked();
  bool make_room_locked(const std::string& owner);
  void add_hold(const TempFileId& id);
  void drop_hold(const TempFileId& id, bool forget);

  TempRecordStore store_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  bool loaded_ = false;
  bool dirty_ = false;  // forgotten entries not stored yet (harmless if lost)
  std::uint64_t next_order_ = 0;
  std::map<Key, Entry> entries_;
  std::chrono::steady_clock::time_point last_sweep_;
};

// The record's stored form: a magic line, the entries and a checksum.
// Decoding fails on anything torn, changed or too large.
std::string encode_temp_record(const std::vector<std::pair<TempPlace, TempFileId>>& entries);
Result<std::vector<std::pair<TempPlace, TempFileId>>> decode_temp_record(std::string_view bytes);

}  // namespace linkrill::server
