#include "net/transport/durable.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "net/common/log.hpp"

namespace linkrill::transport {
namespace {

Error io_error(int err, const std::filesystem::path& path) { return Error::from_errno(err, path.string()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> write_all_and_sync(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, path));
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(io_error(errno, path));
  return {};
}

Result<int> create_new(const std::filesystem::path& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error(errno, path));
  return fd;
}

}  // namespace

Result<void> write_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               FileAccess access) {
  LR_TRY_ASSIGN(int raw, create_new(path, access == FileAccess::OwnerOnly ? 0600 : 0644));
  Fd fd(raw);
  return write_all_and_sync(fd.get(), bytes, path);
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(io_error(errno, path));
  Fd fd(raw);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(io_error(errno, path));
}

void sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

LockFileGuard& LockFileGuard::operator=(LockFileGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void LockFileGuard::release() {
  if (path_.empty()) return;
  if (::unlink(path_.c_str()) == 0) sync_folder(path_.parent_path());
  path_.clear();
}

namespace {

// The boot time of the machine in Unix seconds, from /proc/stat.
std::optional<long long> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Whether the process that wrote the lock file `path` is gone: its content
// is not a process id (its writer died before writing it, since writers hold
// the folder's lock until they have), no process has that id, or the file is
// older than the machine's boot (its id may belong to another process now).
// Anything unsure counts as held.
bool lock_holder_gone(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (pid <= 0 || std::string_view(end) != "\n") return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  auto boot = boot_time_seconds();
  return boot && static_cast<long long>(st.st_mtime) < *boot;
}

// An exclusive lock on the folder that holds `path` while its lock file is
// looked at and created; the kernel drops it when its holder dies, so it can
// never be left behind. Nothing when the folder cannot be opened (creating
// the lock file then fails with the reason).
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& path) {
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    do {
      fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Result<LockFileGuard> acquire_lock_file(const std::filesystem::path& path) {
  FolderLock folder(path);
  auto created = create_new(path, 0644);
  if (!created && created.error().kind() == ErrorKind::AlreadyExists && lock_holder_gone(path)) {
    // A lock whose holder was killed would otherwise block every later start.
    log::get("linkrill::transport")->warn("接管失效的锁 {}（持有者已不存在）", path.string());
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) created = create_new(path, 0644);
  }
  if (!created) {
    return fail(std::move(created).error().context("无法独占锁 " + path.string() + "（并发操作或未完成事务）"));
  }
  // From here the file is ours: if its content cannot be written, remove it
  // again so that a failed acquisition does not leave a lock nobody holds.
  LockFileGuard guard(path);
  {
    Fd fd(*created);
    const std::string pid = std::to_string(::getpid()) + "\n";
    LR_TRY(
        write_all_and_sync(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size()), path));
  }
  return guard;
}

}  // namespace linkrill::transport
