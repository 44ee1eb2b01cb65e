#include "server/state/protection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "server/state/protection_check.hpp"

namespace corbel_gui::protection {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::fail;
using linkrill::Result;
using linkrill::platform::Fd;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

std::unexpected<Error> refuse(std::string_view text, const fs::path& item) {
  return fail(ErrorKind::InvalidData, std::string(text) + ": " + item.string());
}

std::unexpected<Error> os_failure(int err, std::string_view what, const fs::path& item) {
  return fail(Error::from_errno(err, std::string(what) + " " + item.string()));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Opens `name` in `dirfd` without following it; a link found there is
// refused with `link_text`.
Result<Fd> open_at(int dirfd, const char* name, int flags, const fs::path& shown, std::string_view link_text) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return refuse(link_text, shown);
  if (fd < 0) return os_failure(errno, "cannot open", shown);
  return Fd(fd);
}

// An item removed after its folder was listed: other programs add and
// remove their own files in the data folder (an elevated run's result file,
// say) while it is hardened, and what is gone needs no protection.
bool gone(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The names in the folder `dirfd`, without "." and "..".
Result<std::vector<std::string>> list_names(int dirfd, const fs::path& shown) {
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return os_failure(errno, "cannot read folder", shown);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return os_failure(err, "cannot read folder", shown);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return os_failure(err, "cannot read folder", shown);
  return names;
}

// The folder `path` (absolute, normal) opened one component at a time from
// the root, none of them followed if it is a link.
Result<Fd> open_folder_without_links(const fs::path& path) {
  LR_TRY_ASSIGN(Fd cur, open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY, "/", kTextPathLink));
  fs::path reached = "/";
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reached /= parts[i];
    struct stat st;
    if (::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return os_failure(errno, "cannot open", reached);
    if (S_ISLNK(st.st_mode)) return refuse(kTextPathLink, reached);
    const bool last = i + 1 == parts.size();
    LR_TRY_ASSIGN(cur, open_at(cur.get(), parts[i].c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY, reached,
                               kTextPathLink));
  }
  return cur;
}

struct Walk {
  std::size_t items = 0;
};

// Looks at everything below `dirfd` before anything changes: no links, no
// hard-linked files, no devices, pipes or sockets, and within the bounds.
Result<void> check_tree(int dirfd, const fs::path& shown, std::size_t depth, Walk& walk) {
  if (depth > kMaxDepth) return refuse(kTextTreeTooLarge, shown);
  LR_TRY_ASSIGN(auto names, list_names(dirfd, shown));
  for (const auto& name : names) {
    const fs::path item = shown / name;
    if (++walk.items > kMaxItems) return refuse(kTextTreeTooLarge, item);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return os_failure(errno, "cannot read", item);
    }
    if (S_ISLNK(st.st_mode)) return refuse(kTextTreeLink, item);
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) return refuse(kTextHardLink, item);
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = open_at(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY, item, kTextTreeLink);
      if (!sub && gone(dirfd, name)) continue;
      if (!sub) return std::unexpected(std::move(sub).error());
      LR_TRY(check_tree(sub->get(), item, depth + 1, walk));
    } else {
      return refuse(kTextSpecialFile, item);
    }
  }
  return {};
}

Result<void> remove_acl(int fd, const char* name, const fs::path& shown) {
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) return {};
  return os_failure(errno, "cannot remove the access control list of", shown);
}

// Removes the ACLs, sets owner and mode, then checks the result.
Result<void> apply(int fd, bool folder, mode_t mode, const fs::path& shown) {
  LR_TRY(remove_acl(fd, kAccessAcl, shown));
  if (folder) LR_TRY(remove_acl(fd, kDefaultAcl, shown));
  if (::fchown(fd, 0, 0) != 0) return os_failure(errno, "cannot set the owner of", shown);
  if (::fchmod(fd, mode) != 0) return os_failure(errno, "cannot set the mode of", shown);
  return verify_item(fd, shown, mode);
}

mode_t mode_for(bool folder, bool secret, bool is_identity_folder, std::string_view name) {
  if (is_identity_folder) return 0711;
  if (!secret || equals_ignoring_case(name, kCertificateFile)) return folder ? 0755 : 0644;
  return folder ? 0700 : 0600;
}

Result<void> apply_tree(int dirfd, const fs::path& shown, bool secret, std::size_t depth) {
  LR_TRY_ASSIGN(auto names, list_names(dirfd, shown));
  for (const auto& name : names) {
    const fs::path item = shown / name;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return os_failure(errno, "cannot read", item);
    }
    // What changed since the check is refused the same way.
    if (S_ISLNK(st.st_mode)) return refuse(kTextTreeLink, item);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse(kTextSpecialFile, item);
    const bool folder = S_ISDIR(st.st_mode);
    // The sibling in which a new identity is built, or an old one removed,
    // keeps the same rules.
    const bool identity = depth == 0 && (equals_ignoring_case(name, kIdentityFolder) ||
                                         equals_ignoring_case(name, kIdentitySwapFolder));
    const bool item_secret = secret || identity;
    auto opened = open_at(dirfd, name.c_str(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK, item,
                          kTextTreeLink);
    if (!opened && gone(dirfd, name)) continue;
    if (!opened) return std::unexpected(std::move(opened).error());
    Fd fd = std::move(*opened);
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno, "cannot read", item);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return refuse(kTextHardLink, item);
    if (folder != S_ISDIR(st.st_mode)) return refuse(kTextSpecialFile, item);
    LR_TRY(apply(fd.get(), folder, mode_for(folder, item_secret, identity && folder, name), item));
    if (folder) LR_TRY(apply_tree(fd.get(), item, item_secret, depth + 1));
  }
  return {};
}

}  // namespace

Result<void> verify_item(int fd, const fs::path& shown, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure(errno, "cannot read", shown);
  const bool folder = S_ISDIR(st.st_mode);
  // An ACL that other items inherit is what the owner check also rules out.
  if (st.st_uid != 0 || st.st_gid != 0 || (folder && ::fgetxattr(fd, kDefaultAcl, nullptr, 0) >= 0))
    return refuse(kTextOwner, shown);
  if (::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0) return refuse(kTextEntryCount, shown);
  if ((st.st_mode & 07777) != mode) return refuse(kTextRights, shown);
  return {};
}

Result<void> harden_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  fs::path path = fs::absolute(data_dir, ec).lexically_normal();
  if (ec) return fail(Error::from_error_code(ec, "cannot resolve " + data_dir.string()));
  if (!path.has_filename()) path = path.parent_path();  // a trailing slash
  LR_TRY_ASSIGN(Fd root, open_folder_without_links(path));

  if (::mkdirat(root.get(), std::string(kIdentityFolder).c_str(), 0711) != 0 && errno != EEXIST)
    return os_failure(errno, "cannot create", path / kIdentityFolder);

  Walk walk;
  LR_TRY(check_tree(root.get(), path, 0, walk));
  LR_TRY(apply(root.get(), true, 0755, path));
  return apply_tree(root.get(), path, false, 0);
}

}  // namespace corbel_gui::protection
