#include "net/server/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "net/common/hash.hpp"
#include "net/common/task.hpp"
#include "net/common/utf8.hpp"
#include "net/server/context.hpp"
#include "net/server/service_log.hpp"
#include "net/server/tree_walk.hpp"

namespace linkrill::server {

namespace {

constexpr std::size_t kIoBuffer = 262144;

// Copies never carry set-user-id or set-group-id: the service runs as root,
// so a copy would otherwise turn a user's file into a privileged program.
constexpr mode_t kCopiedModeBits = 01777;

std::unexpected<Error> stopped() { return fail(cancelled_error()); }

std::unexpected<Error> too_deep(std::size_t limit = kMaxTreeDepth) { return fail(too_deep_error(limit)); }

Error os_error(int err, std::string text) { return Error::from_errno(err, text); }
std::unexpected<Error> os_fail(int err, std::string text) { return fail(os_error(err, std::move(text))); }
std::unexpected<Error> plain_fail(std::string text) { return fail(ErrorKind::InvalidInput, std::move(text)); }
std::unexpected<Error> wrap(Error cause, std::string text) { return fail(Error(cause.kind(), std::move(text), std::move(cause))); }
std::unexpected<Error> path_fail(const PathError& e) { return fail(e.to_error()); }

std::string join_name(const std::string& base, std::string_view name) {
  if (base.empty() || base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

FileEntry entry_from_stat(std::string name, const struct ::stat& st) {
  FileEntry e;
  e.name = std::move(name);
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    e.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return e;
}

UniqueFd open_target_dir(const ResolvedPath& p) {
  if (!p.dir.valid()) {
    errno = ENOENT;
    return UniqueFd();
  }
  return open_dir_below(p.dir.get(), p.is_root() ? "." : p.name.c_str());
}

// Copies the bytes of one open regular file into another.
Result<void> copy_bytes(int in, int out, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return stopped();
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kIoBuffer, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return fail(Error::from_errno(errno));
  }
  std::vector<char> buf(kIoBuffer);
  for (;;) {
    if (stop.stop_requested()) return stopped();
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      done += w;
    }
  }
}

// Copies the regular file `name` of `src_dir` to the new name `dst_name` of
// `dst_dir`, for `owner`. A FIFO, socket or device is refused at open; a
// target that appeared meanwhile is never overwritten; a half-written target
// is removed.
Result<void> copy_file_at(int src_dir, const char* name, int dst_dir, const char* dst_name,
                          const std::optional<EntryOwner>& owner, const std::stop_token& stop) {
  UniqueFd in(open_beneath(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return fail(Error::from_errno(errno));
  struct ::stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "不是普通文件，拒绝打开");
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  UniqueFd out(open_beneath(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & kCopiedModeBits));
  if (!out.valid()) return fail(Error::from_errno(errno));
  give_to_owner(out.get(), owner);
  auto copied = copy_bytes(in.get(), out.get(), stop);
  if (!copied) {
    ::unlinkat(dst_dir, dst_name, 0);
    return copied;
  }
  return {};
}

Error replaced_while_copied() { return Error(ErrorKind::Io, "目标在复制时被替换"); }

// Gives the folder the walk `dst` has just entered, which the copy made, to
// `owner`; it was opened by name in a folder the owner may already hold.
Result<void> give_made_folder(FolderWalk& dst, const std::optional<EntryOwner>& owner) {
  if (!owner) return {};
  LR_TRY_ASSIGN(int made, dst.folder_fd());
  if (!give_made_to_owner(made, owner)) return fail(replaced_while_copied());
  return {};
}

// Copies the folder `src_name` of `src_parent` into the new folder
// `dst_name` of `dst_parent`, which lies `dst_depth` segments below its root,
// depth first with an explicit stack and a bounded number of open folders.
// Folders are recreated, links are copied as links (their text, never their
// target), and files are copied; anything else stops the copy, and so does
// a folder that would lie deeper than kMaxTreeDepth. Everything made takes
// the owner of `dst_parent` (new_entry_owner), as its folders do, through a
// descriptor checked to be what was made: the new owner may rename things
// over each name in between.
Result<void> copy_tree(int src_parent, const std::string& src_name, int dst_parent, const std::string& dst_name,
                       mode_t mode, std::size_t dst_depth, const std::stop_token& stop) {
  if (dst_depth > kMaxTreeDepth) return too_deep();
  const std::optional<EntryOwner> owner = new_entry_owner(dst_parent);
  if (::mkdirat(dst_parent, dst_name.c_str(), mode & kCopiedModeBits) != 0) return fail(Error::from_errno(errno));
  FolderWalk src(src_parent, FolderWalk::Resume::Restart);
  FolderWalk dst(dst_parent, FolderWalk::Resume::Restart);
  LR_TRY(src.begin(src_name));
  LR_TRY(dst.begin(dst_name));
  LR_TRY(give_made_folder(dst, owner));
  while (!src.empty()) {
    if (stop.stop_requested()) return stopped();
    LR_TRY_ASSIGN(const char* entry, src.next_entry());
    if (!entry) {
      src.leave();
      dst.leave();
      continue;
    }
    const std::string name = entry;
    const int from_fd = src.here();
    LR_TRY_ASSIGN(int to, dst.folder_fd());
    struct ::stat st {};
    // A folder opened again lists from its start: what it copied before is
    // in its target already, and only the copy made it there.
    if (src.reopened() && ::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::fstatat(from_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno(errno));
    if (S_ISDIR(st.st_mode)) {
      if (src.full()) return too_deep(kMaxWalkDepth);
      if (dst_depth + src.depth() > kMaxTreeDepth) return too_deep();
      if (::mkdirat(to, name.c_str(), st.st_mode & kCopiedModeBits) != 0) return fail(Error::from_errno(errno));
      LR_TRY(src.begin(name));
      LR_TRY(dst.begin(name));
      LR_TRY(give_made_folder(dst, owner));
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      ssize_t n = ::readlinkat(from_fd, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(Error::from_errno(errno));
      if (static_cast<std::size_t>(n) >= target.size()) return fail(ErrorKind::Io, "链接在复制时被修改");
      target.resize(static_cast<std::size_t>(n));
      if (::symlinkat(target.c_str(), to, name.c_str()) != 0) return fail(Error::from_errno(errno));
      if (!give_made_link_to_owner(to, name.c_str(), owner)) return fail(replaced_while_copied());
    } else {
      LR_TRY(copy_file_at(from_fd, name.c_str(), to, name.c_str(), owner, stop));
    }
  }
  return {};
}

// Deletes the folder `name` of `parent` and everything in it, depth first
// with an explicit stack and a bounded number of open folders, without ever
// following a link: links are removed themselves.
Result<void> remove_tree(int parent, const std::string& name, const std::stop_token& stop) {
  FolderWalk walk(parent, FolderWalk::Resume::Restart);
  LR_TRY(walk.begin(name));
  while (!walk.empty()) {
    if (stop.stop_requested()) return stopped();
    LR_TRY_ASSIGN(const char* entry, walk.next_entry());
    if (!entry) {
      std::string done = walk.name();
      walk.leave();
      int up = parent;
      if (!walk.empty()) {
        LR_TRY_ASSIGN(up, walk.folder_fd());
      }
      if (::unlinkat(up, done.c_str(), AT_REMOVEDIR) != 0) return fail(Error::from_errno(errno));
      continue;
    }
    const std::string child = entry;
    const int here = walk.here();
    struct ::stat st {};
    if (::fstatat(here, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (walk.full()) return too_deep(kMaxWalkDepth);
      LR_TRY_ASSIGN(int opened, walk.enter(child));
      if (opened == 0) continue;
      // Swapped for something else since it was inspected: a link or a file
      // is removed as itself below, never followed.
      if (opened != ELOOP && opened != ENOTDIR) return fail(Error::from_errno(opened));
    }
    if (::unlinkat(here, child.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  }
  return {};
}

// Whether the folder `name` of `parent` holds folders more than `room`
// levels below itself (links are never followed).
Result<bool> deeper_than(int parent, const std::string& name, std::size_t room, const std::stop_token& stop) {
  FolderWalk walk(parent, FolderWalk::Resume::AfterLast);
  LR_TRY(walk.begin(name));
  while (!walk.empty()) {
    if (stop.stop_requested()) return stopped();
    LR_TRY_ASSIGN(const char* entry, walk.next_entry());
    if (!entry) {
      walk.leave();
      continue;
    }
    struct ::stat st {};
    if (::fstatat(walk.here(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (walk.depth() > room || walk.full()) return true;
    const std::string child = entry;
    LR_TRY(walk.enter(child));
  }
  return false;
}

// Whether the folder (dev, ino) is `dir` or one of its ancestors.
bool is_same_or_ancestor(dev_t dev, ino_t ino, int dir) {
  const FileId folder{static_cast<std::uint64_t>(dev), static_cast<std::uint64_t>(ino)};
  return folder_or_ancestor_matches(dir, [&](const FileId& id) { return id == folder; });
}

bool lexically_inside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         (outer.back() == '/' || inner[outer.size()] == '/');
}

std::string_view strip_separators(std::string_view text) {
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::vector<FileEntry> list_share_roots(const FileServiceContext& ctx) {
  std::vector<FileEntry> out;
  for (const Share& share : ctx.shares) {
    FileEntry e;
    e.name = share.alias;
    e.is_dir = true;
    struct ::stat st {};
    auto root = open_share_root(share.path, share.id, share.alias);
    if (root && root->valid() && ::fstat(root->get(), &st) == 0) e.modified_ms = entry_from_stat({}, st).modified_ms;
    out.push_back(std::move(e));
  }
  return out;
}

std::string last_component(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.empty() ? "/" : std::string(last);
}

}  // namespace

Result<std::vector<FileEntry>> list_directory(const FileServiceContext& ctx, std::string_view path) {
  if (strip_separators(path).empty() && !ctx.shares.empty()) return list_share_roots(ctx);
  auto resolved = resolve_request_path(ctx, path);
  if (!resolved) return path_fail(resolved.error());
  DirStream dir(open_target_dir(*resolved));
  if (!dir.valid()) return os_fail(errno, "打开目录 " + resolved->path);
  std::vector<FileEntry> out;
  for (;;) {
    int err = 0;
    const char* name = dir.next(err);
    if (!name) {
      if (err != 0) return fail(Error::from_errno(err));
      break;
    }
    // Every entry is listed, also one that no request path can name again
    // (the requester says why it cannot fetch it): bytes that are not text
    // are shown as U+FFFD.
    struct ::stat st {};
    if (::fstatat(dir.fd(), name, &st, 0) != 0) return os_fail(errno, "读取元数据 " + join_name(resolved->path, name));
    out.push_back(entry_from_stat(utf8_lossy(name), st));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileEntry> stat_entry(const FileServiceContext& ctx, std::string_view path) {
  auto resolved = resolve_request_path(ctx, path);
  if (!resolved) return path_fail(resolved.error());
  struct ::stat st {};
  if (int err = resolved->stat(st)) return os_fail(err, "读取元数据 " + resolved->path);
  return entry_from_stat(resolved->is_root() ? last_component(resolved->path) : resolved->name, st);
}

Result<void> make_directory(const FileServiceContext& ctx, std::string_view path) {
  auto resolved = resolve_request_path(ctx, path);
  if (!resolved) return path_fail(resolved.error());
  // Deeper folders could not be walked (copied, removed) by the service.
  if (resolved->below.size() > kMaxTreeDepth) return too_deep();
  std::string what = "创建目录 " + resolved->path;
  if (!resolved->root.valid()) return os_fail(ENOENT, what);
  UniqueFd cur(::fcntl(resolved->root.get(), F_DUPFD_CLOEXEC, 0));
  for (const std::string& seg : resolved->below) {
    const bool made = ::mkdirat(cur.get(), seg.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return os_fail(errno, what);
    // An existing folder counts; a file or a link under that name does not.
    UniqueFd next(open_beneath(cur.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    if (!next.valid()) return os_fail(errno == ELOOP ? ENOTDIR : errno, what);
    // The owner of `cur` may have put another folder under the name since
    // the mkdirat: only the one made here is given away.
    if (made && !give_made_to_owner(next.get(), new_entry_owner(cur.get())))
      return fail(ErrorKind::Io, "目录在创建时被替换: " + resolved->path);
    cur = std::move(next);
  }
  return {};
}

Result<void> remove_path(const FileServiceContext& ctx, std::string_view path, bool recursive,
                         std::stop_token stop) {
  if (is_share_root(ctx, path)) return plain_fail("不能删除共享目录本身——请进入目录后删除其中的内容");
  auto resolved = resolve_request_path(ctx, path);
  if (!resolved) return path_fail(resolved.error());
  const ResolvedPath& p = *resolved;
  struct ::stat st {};
  if (int err = p.stat(st)) return os_fail(err, "目标不存在 " + p.path);
  if (p.is_root()) return plain_fail("不能删除共享目录本身——请进入目录后删除其中的内容");
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) return os_fail(errno, "删除文件 " + p.path);
    return {};
  }
  if (recursive) {
    auto removed = remove_tree(p.dir.get(), p.name, stop);
    if (!removed) return wrap(std::move(removed).error(), "递归删除 " + p.path);
    return {};
  }
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) return os_fail(errno, "目录非空（需 recursive）");
  return {};
}

Result<void> copy_path(const FileServiceContext& ctx, std::string_view from, std::string_view to,
                       std::stop_token stop) {
  if (from.empty()) return plain_fail("源路径为空");
  if (is_share_root(ctx, to)) return plain_fail("目标为共享目录本身——请指定其下的完整路径");
  auto src = resolve_request_path(ctx, from);
  if (!src) return path_fail(src.error());
  auto dst = resolve_request_path(ctx, to);
  if (!dst) return path_fail(dst.error());
  if (src->path == dst->path) return plain_fail("源与目标相同（拒绝原地复制）");
  struct ::stat sst {};
  if (int err = src->stat(sst)) return os_fail(err, "源不存在: " + src->path);
  struct ::stat dstst {};
  if (dst->stat(dstst) == 0) return fail(ErrorKind::AlreadyExists, "目标已存在（拒绝覆盖）: " + dst->path);
  if (!dst->dir.valid() || dst->is_root()) return plain_fail("目标父目录不存在（不隐式创建）");
  if (!S_ISDIR(sst.st_mode)) {
    auto copied = copy_file_at(src->dir.get(), src->is_root() ? "." : src->name.c_str(), dst->dir.get(),
                               dst->name.c_str(), new_entry_owner(dst->dir.get()), stop);
    if (!copied) return wrap(std::move(copied).error(), "复制文件 " + src->path + " → " + dst->path);
    return {};
  }
  // Decided by identity too: two aliases may name the same folder.
  if (lexically_inside(dst->path, src->path) || is_same_or_ancestor(sst.st_dev, sst.st_ino, dst->dir.get()))
    return plain_fail("不能把目录复制进自身内部");
  Result<void> copied = copy_tree(src->dir.get(), src->is_root() ? "." : src->name, dst->dir.get(), dst->name,
                                  sst.st_mode, dst->below.size(), stop);
  if (!copied) return wrap(std::move(copied).error(), "复制目录 " + src->path + " → " + dst->path);
  return {};
}

Result<void> move_path(const FileServiceContext& ctx, std::string_view from, std::string_view to,
                       std::stop_token stop) {
  if (from.empty()) return plain_fail("源路径为空");
  if (is_share_root(ctx, from)) return plain_fail("不能移动共享目录本身——请移动其中的内容");
  if (is_share_root(ctx, to)) return plain_fail("目标为共享目录本身（已存在）");
  auto src = resolve_request_path(ctx, from);
  if (!src) return path_fail(src.error());
  auto dst = resolve_request_path(ctx, to);
  if (!dst) return path_fail(dst.error());
  if (src->path == dst->path) return {};
  if (!dst->dir.valid() || dst->is_root()) return plain_fail("目标父目录不存在（不隐式创建）: " + dst->parent);
  struct ::stat st {};
  auto exists = [&] { return fail(ErrorKind::AlreadyExists, "目标已存在（拒绝覆盖）: " + dst->path); };
  if (dst->stat(st) == 0) return exists();
  std::string both = src->path + " → " + dst->path;
  if (!src->dir.valid() || src->is_root()) {
    return wrap(os_error(ENOENT, "源不存在: " + src->path), "移动（复制阶段）" + both);
  }
  // A folder may not end up deeper than the service can walk. Moving it up
  // or sideways keeps its depth; only a deeper place (or another root) is
  // measured.
  if (struct ::stat sst {}; src->stat(sst) == 0 && S_ISDIR(sst.st_mode)) {
    const std::size_t depth = dst->below.size();
    if (depth > kMaxTreeDepth) return too_deep();
    if (depth > src->below.size() || dst->root_path != src->root_path) {
      auto deep = deeper_than(src->dir.get(), src->name, kMaxTreeDepth - depth, stop);
      if (!deep) return wrap(std::move(deep).error(), "移动/重命名 " + both);
      if (*deep) return too_deep();
    }
  }
  // Never replaces a target that appeared after the check above.
  if (::renameat2(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  int err = errno;
  if (err == EEXIST) return exists();
  if (err == ENOENT) return wrap(os_error(err, "源不存在: " + src->path), "移动（复制阶段）" + both);
  if (err == EINVAL) {
    struct ::stat sst {};
    if (src->stat(sst) == 0 && S_ISDIR(sst.st_mode) &&
        (lexically_inside(dst->path, src->path) || is_same_or_ancestor(sst.st_dev, sst.st_ino, dst->dir.get())))
      return wrap(os_error(err, "不能把目录复制进自身内部"), "移动（复制阶段）" + both);
  }
  // Copy and delete only when the rename cannot cross file systems.
  if (err != EXDEV) return os_fail(err, "移动/重命名 " + both);
  server_log()->info("rename 不适用（{}）——尝试复制后删源", std::strerror(err));
  struct ::stat sst {};
  bool is_dir = src->stat(sst) == 0 && S_ISDIR(sst.st_mode);
  auto copied = copy_path(ctx, from, to, stop);
  if (!copied) return wrap(std::move(copied).error(), "移动（复制阶段）" + both);
  auto removed = is_dir ? remove_tree(src->dir.get(), src->name, stop)
                        : (::unlinkat(src->dir.get(), src->name.c_str(), 0) == 0 ? Result<void>()
                                                                                   : fail(Error::from_errno(errno)));
  if (!removed) return wrap(std::move(removed).error(), "移动（删源阶段）" + both + "（源已复制到目标）");
  return {};
}

Result<std::string> hash_file_blake3(const ResolvedPath& path, std::stop_token stop, DigestCache* cache) {
  LR_TRY_ASSIGN(UniqueFd fd, open_regular_file(path));
  return cached_blake3_of_fd(cache, fd.get(), std::move(stop));
}

}  // namespace linkrill::server
