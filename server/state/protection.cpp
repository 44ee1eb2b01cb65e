#include "server/state/protection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "net/common/log.hpp"
#include "platform/process.hpp"
#include "server/state/folder.hpp"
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

struct Walk {
  std::size_t items = 0;
  bool over = false;  // a bound was reached; the walk stopped there
};

bool is_identity_name(std::string_view name) {
  return equals_ignoring_case(name, kIdentityFolder) || equals_ignoring_case(name, kIdentitySwapFolder);
}

Result<void> check_tree(int dirfd, const fs::path& shown, std::size_t depth, Walk& walk);

// One item `name` in `dirfd` and, for a folder, what lies below it (unless
// `contents` is false): no link, no hard-linked file, no device, pipe or
// socket. Reaching a bound stops the walk with `over` set.
Result<void> check_item(int dirfd, const std::string& name, const fs::path& item, std::size_t depth, Walk& walk,
                        bool contents = true) {
  if (++walk.items > kMaxItems) {
    walk.over = true;
    return {};
  }
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};  // gone since the listing
    return os_failure(errno, "cannot read", item);
  }
  if (S_ISLNK(st.st_mode)) return refuse(kTextTreeLink, item);
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) return refuse(kTextHardLink, item);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return refuse(kTextSpecialFile, item);
  if (!contents) return {};
  auto sub = open_at(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY, item, kTextTreeLink);
  if (!sub && gone(dirfd, name)) return {};
  if (!sub) return std::unexpected(std::move(sub).error());
  return check_tree(sub->get(), item, depth + 1, walk);
}

// Looks at everything below `dirfd` before anything changes.
Result<void> check_tree(int dirfd, const fs::path& shown, std::size_t depth, Walk& walk) {
  if (depth > kMaxDepth) {
    walk.over = true;
    return {};
  }
  LR_TRY_ASSIGN(auto names, list_names(dirfd, shown));
  for (const auto& name : names) {
    LR_TRY(check_item(dirfd, name, shown / name, depth, walk));
    if (walk.over) return {};
  }
  return {};
}

// The top level of the data folder, checked entry by entry. The identity
// folders come first and must lie within the bounds. The default root's
// contents are the peers' (they create and remove what they like there), so
// only the folder itself is looked at. Any other entry that does not fit in
// what is left of the bounds is left out of the protection as a whole and
// named in `left_out`: a folder too large to walk must not keep the
// service from starting.
Result<void> check_top(int dirfd, const fs::path& shown, std::set<std::string>& left_out) {
  LR_TRY_ASSIGN(auto names, list_names(dirfd, shown));
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return is_identity_name(n); });
  Walk walk;
  for (const auto& name : names) {
    Walk part = walk;
    LR_TRY(check_item(dirfd, name, shown / name, 0, part, name != kDefaultRootFolder));
    if (!part.over) {
      walk = part;
    } else if (is_identity_name(name)) {
      return refuse(kTextTreeTooLarge, shown / name);
    } else {
      left_out.insert(name);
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

mode_t mode_for(bool folder, bool secret, bool is_identity_folder, std::string_view name, std::size_t depth) {
  if (is_identity_folder) return 0711;
  if (!folder && depth == 0 && name == kUploadRecordFile) return 0600;
  if (!secret || equals_ignoring_case(name, kCertificateFile)) return folder ? 0755 : 0644;
  return folder ? 0700 : 0600;
}

// `left_out` (top level only): entries the check left out.
Result<void> apply_tree(int dirfd, const fs::path& shown, bool secret, std::size_t depth,
                        const std::set<std::string>& left_out = {}) {
  LR_TRY_ASSIGN(auto names, list_names(dirfd, shown));
  for (const auto& name : names) {
    if (depth == 0 && left_out.count(name) != 0) continue;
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
    const bool identity = depth == 0 && is_identity_name(name);
    const bool item_secret = secret || identity;
    auto opened = open_at(dirfd, name.c_str(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK, item,
                          kTextTreeLink);
    if (!opened && gone(dirfd, name)) continue;
    if (!opened) return std::unexpected(std::move(opened).error());
    Fd fd = std::move(*opened);
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno, "cannot read", item);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return refuse(kTextHardLink, item);
    if (folder != S_ISDIR(st.st_mode)) return refuse(kTextSpecialFile, item);
    LR_TRY(apply(fd.get(), folder, mode_for(folder, item_secret, identity && folder, name, depth), item));
    const bool peers = depth == 0 && name == kDefaultRootFolder;
    if (folder && !peers) LR_TRY(apply_tree(fd.get(), item, item_secret, depth + 1));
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
  LR_TRY_ASSIGN(Fd root, folder::open_without_links(path));

  if (::mkdirat(root.get(), std::string(kIdentityFolder).c_str(), 0711) != 0 && errno != EEXIST)
    return os_failure(errno, "cannot create", path / kIdentityFolder);

  std::set<std::string> left_out;
  LR_TRY(check_top(root.get(), path, left_out));
  LR_TRY(apply(root.get(), true, 0755, path));
  LR_TRY(apply_tree(root.get(), path, false, 0, left_out));
  for (const auto& name : left_out)
    linkrill::log::get("corbel_gui::protection")->warn("{}（超出遍历上限，未改动）: {}", kTextTreeTooLarge,
                                                       (path / name).string());
  return {};
}

}  // namespace corbel_gui::protection
