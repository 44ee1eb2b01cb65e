/*
 * Turns the path text of a file request into an open folder handle plus an entry name below a
 * share's root. Parsing cuts the text into checked segments; resolving picks the share by the
 * first segment, opens its root, compares it with the recorded identity and walks down one folder
 * at a time without following links. Later steps work from the handles in the result, so a folder
 * renamed meanwhile does not redirect them. Further helpers answer whether a path is read-only or
 * a share root, and give entries made by root to the owner of their folder. Failed opens report
 * through errno, which has to be read before another call overwrites it.
 */
#include "net/server/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/server/context.hpp"
#include "net/server/service_log.hpp"

namespace linkrill::server {

std::string PathError::message() const {
  switch (kind) {
    case Kind::Empty: return "路径为空";
    case Kind::Absolute: return "不允许的绝对路径: " + carried;
    case Kind::BadSegment: return "不允许的路径段: " + carried;
    case Kind::Escape: return "路径超出服务根目录";
    case Kind::NullByte: return "路径中包含 NUL";
    case Kind::UnsafeLink: return "路径包含链接或不可安全访问的目录";
    case Kind::RootChanged: return carried.empty() ? "共享目录已被替换，拒绝访问" : "共享目录已被替换，拒绝访问: " + carried;
  }
  return {};
}

// A form naming the kind itself, with the carried text in quotes but not escaped.
std::string PathError::describe() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::Absolute: return "Absolute(\"" + carried + "\")";
    case Kind::BadSegment: return "BadSegment(\"" + carried + "\")";
    case Kind::Escape: return "Escape";
    case Kind::NullByte: return "NullByte";
    case Kind::UnsafeLink: return "UnsafeLink";
    case Kind::RootChanged: return "RootChanged(\"" + carried + "\")";
  }
  return {};
}

Error PathError::to_error() const {
  // These three kinds are about where the path leads, so they become a denied permission; the rest
  // are faults in the text and become invalid input.
  bool refused_access = kind == Kind::Escape || kind == Kind::UnsafeLink || kind == Kind::RootChanged;
  return Error(refused_access ? ErrorKind::PermissionDenied : ErrorKind::InvalidInput, message());
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting at text[i] (1 for a stray byte).
std::size_t char_len(std::string_view text, std::size_t i) {
  // Counts the continuation bytes that follow and does not consult the lead byte: C3 A9 gives 2,
  // and the end of the text stops the count.
  std::size_t n = 1;
  while (i + n < text.size() && is_continuation(static_cast<unsigned char>(text[i + n]))) ++n;
  return n;
}

// A backslash separates too, so "a\b" parses to the segments a and b.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// A character this server's clients' file systems treat specially, or a C0/C1
// control character (C1 is U+0080..U+009F, encoded C2 80..C2 9F).
bool has_refused_char(std::string_view item) {
  // Going byte by byte works for UTF-8, since the bytes of a multi-byte character are all 0x80 or
  // higher and cannot match the ASCII cases.
  for (std::size_t i = 0; i < item.size(); ++i) {
    auto c = static_cast<unsigned char>(item[i]);
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
      default: break;
    }
    if (c == 0xC2 && i + 1 < item.size()) {
      // C2 85 is refused as a control character, while C2 A0, a no-break space, passes.
      auto d = static_cast<unsigned char>(item[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

PathError bad(std::string text) { return PathError{PathError::Kind::BadSegment, std::move(text)}; }
std::unexpected<PathError> refuse(PathError::Kind kind) { return std::unexpected(PathError{kind, {}}); }

// Both limits count bytes, not characters: 255 bytes hold 85 three-byte characters.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxSegmentBytes = 255;

std::string join(const std::string& base, const std::string& name) {
  // Keeps a root of "/" from giving "//name".
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

}  // namespace

// Cuts between characters, never inside a sequence, so the shortened text carried in an error
// stays valid UTF-8 if the input was. For n = 2, two three-byte characters give 6 bytes.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += char_len(text, i);
  return std::string(text.substr(0, i));
}

// Empty segments and "." vanish, so "docs//./a/" gives docs and a. Empty text gives an empty list,
// which stands for the default root, not an error.
PathResult<std::vector<std::string>> parse_request_path(std::string_view text) {
  // Comes first because segments are later passed to system calls as C strings, which would end at
  // the NUL.
  if (text.find('\0') != std::string_view::npos) return refuse(PathError::Kind::NullByte);
  // Tested before trailing separators are trimmed, so "/" alone is absolute and does not become
  // the root. The colon test catches drive forms such as "C:\x" and reports them as absolute
  // instead of as a bad segment.
  if ((!text.empty() && is_separator(text[0])) || (text.size() >= 2 && text[1] == ':'))
    return std::unexpected(PathError{PathError::Kind::Absolute, truncate_chars(text, 32)});
  std::string_view rest = text;
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  std::vector<std::string> segments;
  if (rest.empty()) return segments;
  if (rest.size() > kMaxPathBytes) return std::unexpected(bad(truncate_chars(rest, 16)));
  std::size_t start = 0;
  // After the last segment start is size + 1, which ends the loop: "a/b" starts at 0 and 2, then 4
  // is past 3.
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view item = rest.substr(start, end - start);
    start = end + 1;
    // Must precede the trailing-dot test below, which would refuse "." as well.
    if (item.empty() || item == ".") continue;
    if (item == "..") return std::unexpected(bad(".."));
    // Windows drops trailing dots and spaces, so there "a." and "a" would name the same entry.
    if (item.back() == ' ' || item.back() == '.') return std::unexpected(bad(std::string(item)));
    if (has_refused_char(item)) return std::unexpected(bad(truncate_chars(item, 16)));
    if (item.size() > kMaxSegmentBytes) return std::unexpected(bad(truncate_chars(item, 16)));
    segments.emplace_back(item);
  }
  return segments;
}

namespace {

// Retries interrupted calls, and EAGAIN, which the kernel returns when a concurrent rename keeps
// it from vouching for the walk. Other failures leave errno for the caller.
int openat2_retrying(int dirfd, const char* path, const struct open_how& how) {
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

}  // namespace

int open_beneath(int dirfd, const char* path, int flags, unsigned mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Leaving dirfd fails with EXDEV and meeting a link fails with ELOOP; resolve_request_path tells
  // the two apart by these codes.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return openat2_retrying(dirfd, path, how);
}

// Opens an absolute path with no link in any component. A refusal made here sets errno as the
// kernel would, so callers handle both alike.
UniqueFd open_real_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  // "..": a folder moved elsewhere would move what lies above it too.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Compares whole components: "/srv/..data" passes, "/srv/../data" does not.
    if (path.compare(start, end - start, "..") == 0) {
      errno = ELOOP;
      return UniqueFd();
    }
    start = end + 1;
  }
  struct open_how how {};
  // O_PATH gives a handle for walking and fstat without needing read permission on the folder.
  // RESOLVE_BENEATH is left out because it rejects absolute paths.
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(openat2_retrying(AT_FDCWD, path.c_str(), how));
}

std::optional<FileId> real_folder_id(const std::string& path) { return file_id(open_real_folder(path).get()); }

// Success may carry an invalid descriptor, meaning the folder could not be opened but nothing
// points to a swap. Callers must test valid() before using it.
PathResult<UniqueFd> open_share_root(const std::string& path, const std::optional<FileId>& id, std::string_view alias) {
  UniqueFd fd = open_real_folder(path);
  // Saved now, since later calls may overwrite errno.
  const int err = fd.valid() ? 0 : errno;
  bool changed;
  if (fd.valid()) {
    // Without a recorded identity the folder is taken as it is. If the identity cannot be read,
    // the comparison fails too and counts as changed.
    changed = id && file_id(fd.get()) != id;
  } else {
    // Nothing at all under that name reaches nothing; a link (or, where a
    // folder was recorded, anything else) may lead anywhere.
    changed = err == ELOOP || (id && err != ENOENT);
  }
  if (!changed) return fd;
  server_log()->warn("共享目录已被替换（请求被拒绝）: {} → {}", alias.empty() ? "/" : escape_for_log(alias),
                     escape_for_log(path));
  return std::unexpected(PathError{PathError::Kind::RootChanged, std::string(alias)});
}

// Only a process running as root gets an owner back; otherwise the empty value makes the give
// functions below do nothing.
std::optional<EntryOwner> new_entry_owner(int folder) {
  if (::geteuid() != 0) return std::nullopt;
  struct ::stat st {};
  if (::fstat(folder, &st) != 0) return std::nullopt;
  return EntryOwner{st.st_uid, st.st_gid};
}

void give_to_owner(int fd, const std::optional<EntryOwner>& owner) {
  // An empty name with AT_EMPTY_PATH acts on the descriptor itself and also works on O_PATH
  // handles, which fchown rejects.
  if (owner) (void)::fchownat(fd, "", owner->uid, owner->gid, AT_EMPTY_PATH);
}

// False means the entry does not look like one just made here. True means the checks passed; the
// result of the ownership change is not reported.
bool give_made_to_owner(int fd, const std::optional<EntryOwner>& owner) {
  if (!owner) return true;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Already the owner's (a file system that keeps no owners shows every
  // entry so): nothing to give.
  if (st.st_uid == owner->uid && st.st_gid == owner->gid) return true;
  // What was just made is root's, and a file or link has one name; one
  // renamed over it is someone else's or has its other name elsewhere.
  if (st.st_uid != ::geteuid() || (!S_ISDIR(st.st_mode) && st.st_nlink != 1)) return false;
  give_to_owner(fd, owner);
  return true;
}

bool give_made_link_to_owner(int folder, const char* name, const std::optional<EntryOwner>& owner) {
  if (!owner) return true;
  // O_PATH with O_NOFOLLOW opens the link itself, not its target. The S_ISLNK test then rejects
  // anything else found under the name.
  UniqueFd link(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat st {};
  if (!link.valid() || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return give_made_to_owner(link.get(), owner);
}

// Device and inode together identify the file. A negative descriptor is allowed, so the result of
// a failed open can be passed straight in.
std::optional<FileId> file_id(int fd) {
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

UniqueFd open_folder_below(const std::string& root, const std::vector<std::string>& segments) {
  UniqueFd cur = open_real_folder(root);
  for (const std::string& seg : segments) {
    if (!cur.valid()) break;
    // The next folder is opened relative to the current one before the assignment replaces that
    // handle.
    cur = UniqueFd(open_beneath(cur.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
  }
  return cur;
}

// Returns the error number itself, 0 for success. An unset dir means a folder on the way was
// missing, and an empty name means the root.
int ResolvedPath::stat(struct ::stat& st) const {
  if (!dir.valid()) return ENOENT;
  int rc = name.empty() ? ::fstat(dir.get(), &st) : ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : errno;
}

PathResult<void> check_path_component(int dirfd, const std::string& name) {
  struct ::stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refuse(PathError::Kind::UnsafeLink);
    return {};
  }
  // A missing entry (or a file where a folder was expected) passes: the path
  // may name something that does not exist yet.
  if (errno == ENOENT || errno == ENOTDIR) return {};
  // Not a link at all: the name does not fit this file system.
  if (errno == ENAMETOOLONG) return std::unexpected(bad(truncate_chars(name, 16)));
  // An entry that cannot be inspected, for example for lack of permission, is refused as if it
  // were a link.
  return refuse(PathError::Kind::UnsafeLink);
}

// With alias "media" at /srv/m, "media/a/b.txt" gives path /srv/m/a/b.txt, parent /srv/m/a, name
// b.txt and a dir handle on /srv/m/a. A first segment that matches no alias is looked up in the
// default folder instead.
PathResult<ResolvedPath> resolve_request_path(const FileServiceContext& ctx, std::string_view text) {
  auto parsed = parse_request_path(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string>& segments = *parsed;

  std::string root = ctx.default_shared_dir;
  const std::optional<FileId>* root_id = &ctx.default_dir_id;
  std::string_view alias;
  std::size_t first = 0;
  if (!segments.empty()) {
    // An alias hides an entry of the same name in the default folder, and the first matching share
    // wins.
    for (const Share& share : ctx.shares) {
      if (share.alias == segments[0]) {
        root = share.path;
        root_id = &share.id;
        alias = share.alias;
        first = 1;
        break;
      }
    }
  }

  ResolvedPath out;
  out.root_path = root;
  out.path = root;
  // The root is walked to from "/" without a link, and must be the folder
  // the context was built with: its owner may have swapped it since.
  auto opened = open_share_root(root, *root_id, alias);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd cur = std::move(*opened);
  // A separate duplicate, because cur moves down the tree and its root handle is closed on the
  // way.
  if (cur.valid()) out.root = UniqueFd(::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
  out.below.assign(segments.begin() + static_cast<std::ptrdiff_t>(first), segments.end());
  for (std::size_t i = first; i < segments.size(); ++i) {
    const std::string& seg = segments[i];
    bool last = i + 1 == segments.size();
    out.parent = out.path;
    out.path = join(out.path, seg);
    if (last) {
      out.name = seg;
      if (cur.valid()) {
        // The last entry is only inspected, not opened, as it may be a file or something still to
        // be created.
        auto checked = check_path_component(cur.get(), seg);
        if (!checked) return std::unexpected(checked.error());
      }
      break;
    }
    // The textual path is still completed, while dir ends up unset and stat() answers ENOENT.
    if (!cur.valid()) continue;  // something on the way is missing: nothing left to inspect
    auto checked = check_path_component(cur.get(), seg);
    if (!checked) return std::unexpected(checked.error());
    // Forbids links again, so an entry swapped for a link after the inspection fails here with
    // ELOOP.
    UniqueFd next(open_beneath(cur.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    if (!next.valid()) {
      // The entry changed since it was inspected, or it is no folder.
      if (errno == ELOOP) return refuse(PathError::Kind::UnsafeLink);
      if (errno == EXDEV) return refuse(PathError::Kind::Escape);
      if (errno != ENOENT && errno != ENOTDIR) return refuse(PathError::Kind::UnsafeLink);
    }
    // After ENOENT or ENOTDIR this makes cur invalid, and the remaining segments are handled as
    // text only.
    cur = std::move(next);
  }
  // Segments never hold "..", so the path stays lexically below its root.
  if (out.path.compare(0, root.size(), root) != 0) return refuse(PathError::Kind::Escape);
  // With no segments below the root, this is the root's own handle and the name stays empty.
  out.dir = std::move(cur);
  return out;
}

// Judges by the alias in the text alone. Text that does not parse and the default root give false.
bool is_read_only_share(const FileServiceContext& ctx, std::string_view text) {
  auto parsed = parse_request_path(text);
  if (!parsed || parsed->empty()) return false;
  return ctx.read_only_aliases.contains(parsed->front());
}

bool folder_or_ancestor_matches(int dir, const std::function<bool(const FileId&)>& match) {
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur.valid() && depth < 4096; ++depth) {
    auto id = file_id(cur.get());
    if (!id) return false;
    if (match(*id)) return true;
    // ".." of an open handle follows the folder's real place on disk, not the way it was reached.
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto up_id = file_id(up.get());
    // At the top, ".." leads back to the same folder, so equal identities end the climb.
    if (!up_id || *up_id == *id) return false;  // the file-system root
    cur = std::move(up);
  }
  return false;
}

// Compares folders instead of names. With "pub" at /srv and a read-only "ro" at /srv/docs,
// "pub/docs/x" gives true here, while is_read_only_share sees only "pub" and gives false.
bool lies_in_read_only_share(const FileServiceContext& ctx, std::string_view text) {
  std::vector<FileId> roots;
  for (const Share& share : ctx.shares) {
    if (!ctx.read_only_aliases.contains(share.alias)) continue;
    // The recorded identity is preferred; a share without one is looked up now, and adds nothing
    // if its folder cannot be opened.
    if (auto id = share.id ? share.id : real_folder_id(share.path)) roots.push_back(*id);
  }
  if (roots.empty()) return false;
  auto resolved = resolve_request_path(ctx, text);
  if (!resolved) return false;  // the operation refuses it itself
  // The deepest folder that exists on the way, the named entry included
  // when it is a folder (moving or removing a share's root is a write to it).
  UniqueFd deepest;
  if (resolved->root.valid()) deepest = UniqueFd(::fcntl(resolved->root.get(), F_DUPFD_CLOEXEC, 0));
  for (const std::string& seg : resolved->below) {
    if (!deepest.valid()) break;
    UniqueFd next(open_beneath(deepest.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    // Stops at the first segment that is missing or no folder: for a new file in docs, the check
    // starts from docs.
    if (!next.valid()) break;
    deepest = std::move(next);
  }
  if (!deepest.valid()) return false;
  return folder_or_ancestor_matches(deepest.get(), [&](const FileId& id) {
    return std::find(roots.begin(), roots.end(), id) != roots.end();
  });
}

bool is_share_root(const FileServiceContext& ctx, std::string_view text) {
  auto parsed = parse_request_path(text);
  if (!parsed) return false;
  // Empty text names the default folder, which is a root as well.
  if (parsed->empty()) return true;
  if (parsed->size() != 1) return false;
  for (const Share& share : ctx.shares)
    if (share.alias == parsed->front()) return true;
  return false;
}

Result<UniqueFd> open_regular_file(const ResolvedPath& path) {
  if (!path.dir.valid()) return fail(Error::from_errno(ENOENT));
  // Non-blocking so that opening a FIFO cannot wait for a writer.
  const char* name = path.is_root() ? "." : path.name.c_str();
  UniqueFd fd(open_beneath(path.dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  struct ::stat st {};
  // Examines the opened descriptor rather than the name, so the file tested is the one returned.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "不是普通文件，拒绝打开");
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was wanted only for the open, so it is cleared before the caller reads.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace linkrill::server
