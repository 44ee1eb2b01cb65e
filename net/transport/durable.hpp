// Durable files and lock files shared by the identity folder and the trust
// stores: a file is written once under a new name and flushed, never
// overwritten in place; a lock is a file that exists while its owner works.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::transport {

// Who may read a file that write_file_synced creates (before the umask).
enum class FileAccess {
  Shared,     // 0644: certificates, trust stores
  OwnerOnly,  // 0600: anything holding a private key
};

// Creates `path` (failing if anything exists under that name), writes all of
// `bytes`, flushes them to stable storage and closes the file. A write that
// accepts no bytes fails with WriteZero "failed to write whole buffer". A file
// left behind by a failed step is not removed.
Result<void> write_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               FileAccess access = FileAccess::Shared);

// Reads the whole file; the I/O error (NotFound for a missing file) otherwise.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// Whether something exists under `path` (following links); a failure other
// than "no such file" is returned.
Result<bool> path_exists(const std::filesystem::path& path);

// Flushes the directory entry changes of `folder` (after a link, rename or
// unlink). Best effort: a failure is ignored, since the change itself is done.
void sync_folder(const std::filesystem::path& folder);

// Holds an acquired lock file; releasing it (or destroying the guard) removes
// the file, ignoring a failure to do so.
class LockFileGuard {
 public:
  explicit LockFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  LockFileGuard(LockFileGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  LockFileGuard& operator=(LockFileGuard&& other) noexcept;
  LockFileGuard(const LockFileGuard&) = delete;
  LockFileGuard& operator=(const LockFileGuard&) = delete;
  ~LockFileGuard() { release(); }

  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  std::filesystem::path path_;
};

// Creates the lock file `path` holding this process's id in decimal and "\n".
// A lock whose holder is gone (no process with its id, a lock from before the
// machine's boot, or no id written) is taken over; a lock still held is never
// waited for or broken: the failure is
// "无法独占锁 {path}（并发操作或未完成事务）" with the I/O error as cause.
Result<LockFileGuard> acquire_lock_file(const std::filesystem::path& path);

}  // namespace linkrill::transport
