/*
 * Opens folders without following links and reads or replaces files relative to the resulting
 * descriptor. For root, open_data_folder walks the path from "/" and then checks owner, mode and
 * access lists on the opened descriptor, so the check and later writes concern the same folder
 * even if the path is renamed meanwhile. Callers pass that descriptor to the *_at functions. A
 * write is built under a temporary name and appears under its final name only through the rename.
 */
#include "server/state/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/common/hash.hpp"
#include "server/state/protection.hpp"

namespace corbel_gui::folder {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::fail;
namespace fs = std::filesystem;

namespace {

// "<what>: <system text> (os error N)", of the errno's kind.
Error os_error(int err, const std::string& what) {
  const auto kind = linkrill::kind_from_errno(err);
  return Error(kind, what, Error(kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"));
}

// Returns a raw descriptor, or -1 with errno intact for the caller; close-on-exec keeps it out of
// programs started later.
int open_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<Fd> open_without_links(const fs::path& given) {
  std::error_code ec;
  // ".." is resolved as text before anything is opened: "/a/b/../c/" becomes "/a/c/", and the
  // empty part after the last slash is dropped below.
  fs::path path = fs::absolute(given, ec).lexically_normal();
  if (ec) return fail(Error::from_error_code(ec, "cannot resolve " + given.string()));
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  // O_PATH is enough to step through a folder and needs no read permission on it. The last folder
  // is opened for reading so that it can be listed, flushed and asked for its attributes.
  Fd cur(open_retrying(AT_FDCWD, "/", (parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY));
  if (!cur) return fail(os_error(errno, "cannot open /"));
  fs::path reached = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reached /= parts[i];
    const bool last = i + 1 == parts.size();
    Fd next(open_retrying(cur.get(), parts[i].c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW));
    if (!next) {
      // Saved first because fstatat may overwrite errno.
      int err = errno;
      struct stat st;
      // O_PATH|O_NOFOLLOW on a link fails with ENOTDIR; lstat says which.
      const bool link =
          err == ELOOP || (::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
      if (link)
        return fail(ErrorKind::InvalidData, std::string(protection::kTextPathLink) + ": " + reached.string());
      return fail(os_error(err, "cannot open " + reached.string()));
    }
    cur = std::move(next);
  }
  return cur;
}

Result<void> check_root_alone(int fd, const fs::path& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error(errno, "cannot read " + shown.string()));
  // With a zero size fgetxattr only reports the attribute's length, so any result from 0 up means
  // a list is present.
  const bool acl = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 ||
                   ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0;
  // Mode 01777 is refused too: the sticky bit limits deletion, not the creation of new names.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || acl)
    return fail(ErrorKind::PermissionDenied, std::string(kTextUntrustedFolder) + ": " + shown.string());
  return {};
}

Result<Fd> open_data_folder(const fs::path& path) {
  if (::geteuid() != 0) {
    Fd fd(open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd) return fail(os_error(errno, "cannot open " + path.string()));
    return fd;
  }
  LR_TRY_ASSIGN(Fd fd, open_without_links(path));
  LR_TRY(check_root_alone(fd.get(), path));
  return fd;
}

int replace_file_at(int dirfd, std::string_view name, mode_t mode, bool durable, const std::function<int(int)>& fill) {
  const std::string target(name);
  const std::string temp = target + ".tmp-" + linkrill::to_hex(linkrill::random_array<8>());
  // O_EXCL fails on any existing name, even a dangling link.
  int fd = open_retrying(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // The umask trims openat's mode but not fchmod's: 0644 under umask 077 would otherwise end as
  // 0600.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0) err = fill(fd);
  // Content is flushed before the rename, so a crash should not leave the final name on a
  // half-written file.
  if (err == 0 && durable && ::fsync(fd) != 0) err = errno;
  // Closed on every path, but an earlier error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dirfd, temp.c_str(), dirfd, target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return err;
  }
  if (durable) (void)::fsync(dirfd);
  return 0;
}

int replace_file_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode, bool durable) {
  return replace_file_at(dirfd, name, mode, durable, [bytes](int fd) mutable {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes makes no progress; EIO ends what could be an endless loop.
      if (n <= 0) return n < 0 ? errno : EIO;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  });
}

Result<std::string> read_file_at(int dirfd, std::string_view name, std::size_t max_bytes, const fs::path& shown) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer before the file type could be
  // checked.
  Fd fd(open_retrying(dirfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(os_error(errno, shown.string()));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno, shown.string()));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, shown.string() + " is not a regular file");
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno, shown.string()));
    if (n == 0) return out;
    // Counts bytes actually read, so a file growing meanwhile is still bounded; exactly max_bytes
    // is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(ErrorKind::InvalidData, shown.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace corbel_gui::folder
