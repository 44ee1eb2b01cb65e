/*
 * Hashes an open file at most once per stamp where it can: the descriptor is stamped, looked up,
 * read on a miss, and stamped again before the digest is stored. A map finds entries by device and
 * inode while a list orders them by use, and one mutex guards both. The mutex is not held during
 * hashing, so two callers missing on the same file both read it.
 */
#include "net/server/digest_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "net/common/hash.hpp"

namespace linkrill::server {

namespace {
std::int64_t ns_of(const struct ::timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}
std::int64_t realtime_ns() {
  struct ::timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}
}  // namespace

FileStamp stamp_of(const struct ::stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Capacity 0 becomes 1, because the eviction loop in store would otherwise call back() on an empty
// list.
DigestCache::DigestCache(std::size_t capacity, std::chrono::nanoseconds settle_age)
    : capacity_(capacity == 0 ? 1 : capacity), settle_age_(settle_age) {}

std::optional<std::string> DigestCache::find(const FileStamp& stamp) {
  std::lock_guard g(mu_);
  auto it = entries_.find(Key{stamp.dev, stamp.ino});
  // A stale entry stays until store replaces it or it is evicted.
  if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
  // Splicing relinks the node without invalidating iterators, so the entry's `use` stays correct.
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.hex;
}

void DigestCache::store(const FileStamp& stamp, std::string hex) {
  std::lock_guard g(mu_);
  const Key key{stamp.dev, stamp.ino};
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.stamp = stamp;
    it->second.hex = std::move(hex);
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return;
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(key);
  entries_.emplace(key, Entry{stamp, std::move(hex), uses_.begin()});
}

bool DigestCache::keepable(const FileStamp& before, const FileStamp& after, std::int64_t now_ns) const {
  // With a 3 s settle age and now at 10 s, times must be below 7 s; exactly 7 s is refused.
  const std::int64_t settled = now_ns - settle_age_.count();
  return before == after && after.mtime_ns < settled && after.ctime_ns < settled;
}

std::size_t DigestCache::size() {
  std::lock_guard g(mu_);
  return entries_.size();
}

Result<std::string> cached_blake3_of_fd(DigestCache* cache, int fd, std::stop_token stop) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  const FileStamp before = stamp_of(st);
  if (cache)
    if (auto hit = cache->find(before)) return *hit;
  // Taken before the read, so that a long read cannot make a recent change look settled.
  const std::int64_t started = realtime_ns();
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::from_errno(errno));
  LR_TRY_ASSIGN(std::string hex, blake3_hex_of_fd(fd, std::move(stop)));
  // A failed second fstat only skips the storing; the digest is still returned.
  if (cache && ::fstat(fd, &st) == 0 && cache->keepable(before, stamp_of(st), started)) cache->store(before, hex);
  return hex;
}

}  // namespace linkrill::server
