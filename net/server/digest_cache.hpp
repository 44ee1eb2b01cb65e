// Whole-file BLAKE3 digests the file service worked out before, keyed by the
// file's identity and stamp (device, inode, size, modification and change
// time): a client asks for a file's digest before and after each download,
// and without the cache each ask reads the whole file again.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "net/common/error.hpp"

namespace linkrill::server {

inline constexpr std::size_t kDigestCacheEntries = 4096;
// A digest is kept only for a file whose times lie this far in the past when
// it was hashed: a change within one tick of the file system's clock (two
// seconds on FAT) could otherwise leave the stamp as it was.
inline constexpr std::chrono::nanoseconds kDigestSettleAge = std::chrono::seconds(3);

struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct ::stat& st);

class DigestCache {
 public:
  explicit DigestCache(std::size_t capacity = kDigestCacheEntries,
                       std::chrono::nanoseconds settle_age = kDigestSettleAge);

  // The digest kept for exactly this stamp.
  std::optional<std::string> find(const FileStamp& stamp);
  // Keeps `hex` for the file, replacing what it had; beyond the capacity the
  // entry used longest ago goes.
  void store(const FileStamp& stamp, std::string hex);
  // Whether a digest read between `before` and `after` (the file's stamps
  // either side of the read) may be kept: the file did not change, and its
  // times lie the settle age before `now` (the real-time clock).
  bool keepable(const FileStamp& before, const FileStamp& after, std::int64_t now_ns) const;
  std::size_t size();

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct Entry {
    FileStamp stamp;
    std::string hex;
    std::list<Key>::iterator use;
  };
  std::mutex mu_;
  std::size_t capacity_;
  std::chrono::nanoseconds settle_age_;
  std::map<Key, Entry> entries_;
  std::list<Key> uses_;  // most recent first
};

// The BLAKE3 hex digest of the open regular file `fd` from its start: from
// the cache when it holds the file's stamp, otherwise read whole and kept
// when keepable. A null cache reads every time. A requested stop ends the
// read with kind Cancelled.
Result<std::string> cached_blake3_of_fd(DigestCache* cache, int fd, std::stop_token stop = {});

}  // namespace linkrill::server
