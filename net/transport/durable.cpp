#include "net/transport/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

Result<LockFileGuard> acquire_lock_file(const std::filesystem::path& path) {
  auto created = create_new(path, 0644);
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
