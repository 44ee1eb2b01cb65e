// An owned file descriptor, closed when its owner goes, a positioned read
// that fills its buffer and a positioned write of several buffers.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Exactly `n` bytes of `fd` from offset `at`; a file that ends first gives
// kind UnexpectedEof.
inline Result<void> pread_exact(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::from_errno(errno));
    if (r == 0) return fail(ErrorKind::UnexpectedEof, "early eof");
    done += static_cast<std::size_t>(r);
  }
  return {};
}

// Held by a writer of the file open as `fd` while it writes. A buffered
// write holds the file's inode lock throughout, so several threads writing
// one file gain nothing, and the kernel's waiters spin on that lock while
// these sleep: with four chunks into one file the spinning cost more than
// the copies. The lock belongs to the file (device and inode) and lives
// while someone holds or waits for it: writers of other files never wait
// for it, even when a write hangs in the kernel.
class FileWriteLock {
 public:
  explicit FileWriteLock(int fd);
  ~FileWriteLock();
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;

  struct Entry;

 private:
  Entry* entry_;
};

// All bytes of `bufs`, one after the other, at offset `at` (pwritev, as
// many buffers a call as the system takes), under the file's write lock. A
// write of nothing gives kind WriteZero.
inline Result<void> pwrite_buffers(int fd, const std::vector<std::vector<std::uint8_t>>& bufs, std::uint64_t at) {
  constexpr std::size_t kMaxIov = 64;
  const FileWriteLock writing(fd);
  std::size_t i = 0, off = 0;  // the first byte not yet written: bufs[i][off]
  while (i < bufs.size()) {
    if (off == bufs[i].size()) {
      ++i, off = 0;
      continue;
    }
    iovec iov[kMaxIov];
    int count = 0;
    for (std::size_t k = i; k < bufs.size() && count < static_cast<int>(kMaxIov); ++k) {
      const std::size_t skip = k == i ? off : 0;
      iov[count++] = {const_cast<std::uint8_t*>(bufs[k].data()) + skip, bufs[k].size() - skip};
    }
    const ssize_t w = ::pwritev(fd, iov, count, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(Error::from_errno(errno));
    if (w == 0) return fail(ErrorKind::WriteZero, "write zero");
    at += static_cast<std::uint64_t>(w);
    for (auto left = static_cast<std::size_t>(w); left > 0;) {
      const std::size_t step = std::min(left, bufs[i].size() - off);
      off += step;
      left -= step;
      if (off == bufs[i].size()) ++i, off = 0;
    }
  }
  return {};
}

}  // namespace linkrill
