#include "net/common/fd.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace linkrill {

namespace {

// (device, inode); a descriptor fstat refuses is keyed by its number.
using FileKey = std::pair<std::uint64_t, std::uint64_t>;

FileKey key_of(int fd) {
  if (struct ::stat st {}; ::fstat(fd, &st) == 0)
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return {~std::uint64_t{0}, static_cast<std::uint64_t>(fd)};
}

}  // namespace

struct FileWriteLock::Entry {
  FileKey key;
  std::mutex write;
  std::size_t users = 0;  // holders and waiters; guarded by the table's lock
};

namespace {

// The locks of the files being written; an entry goes with its last user.
struct Table {
  std::mutex mutex;
  std::map<FileKey, FileWriteLock::Entry> entries;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

FileWriteLock::FileWriteLock(int fd) {
  const FileKey key = key_of(fd);
  auto& t = table();
  {
    std::lock_guard lk(t.mutex);
    entry_ = &t.entries.try_emplace(key).first->second;
    entry_->key = key;
    ++entry_->users;
  }
  entry_->write.lock();
}

FileWriteLock::~FileWriteLock() {
  entry_->write.unlock();
  auto& t = table();
  std::lock_guard lk(t.mutex);
  if (--entry_->users == 0) t.entries.erase(entry_->key);
}

}  // namespace linkrill
