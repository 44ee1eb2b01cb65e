// Request paths: the only road from a path text that came from the network to
// an object on this server's disk. A text is split and checked lexically, its
// first segment picks a share (or the default shared directory), and the rest
// is walked from a descriptor of that root with links refused at every step.
// Operations then act on the returned directory descriptor and last name with
// *at calls, so a folder swapped for a link after the check cannot lead them
// outside the share.
#pragma once

#include "net/common/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

struct stat;

namespace linkrill::server {

struct FileServiceContext;

// Why a request path was refused. Its message is what the requester reads.
struct PathError {
  enum class Kind { Empty, Absolute, BadSegment, Escape, NullByte, UnsafeLink, RootChanged };
  Kind kind;
  std::string carried;  // the text shown by Absolute and BadSegment; RootChanged: the share's alias

  std::string message() const;
  // The variant as diagnostics show it, e.g. BadSegment("..").
  std::string describe() const;
  Error to_error() const;
  bool operator==(const PathError&) const = default;
};

template <class T>
using PathResult = std::expected<T, PathError>;

// The first n Unicode scalar values of a UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);

// Splits a request path into its segments (none = the root) with the checks
// that keep it inside the served directories.
PathResult<std::vector<std::string>> parse_request_path(std::string_view text);

using linkrill::UniqueFd;

// What identifies a file or folder whatever it is called: two names of one
// folder (or a folder that was renamed) have the same identity.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of an open descriptor; nullopt when it cannot be read.
std::optional<FileId> file_id(int fd);

// The owner and group of what the service makes in a folder: those of the
// folder, as the user's own programs would have made it there. Only a
// service running as root makes files its user could not then change, and
// only root may give them away: otherwise there is none to give.
struct EntryOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<EntryOwner> new_entry_owner(int folder);
// Gives the open file or folder `fd` (an O_PATH descriptor too) to `owner`,
// before anyone sees it under its final name where it can. A file system
// that keeps no owners refuses it; the entry then stays as it was made.
void give_to_owner(int fd, const std::optional<EntryOwner>& owner);
// The same for a file, folder or link that the caller has just made and
// opened again by name, in a folder where `owner` may rename things: false
// when `fd` is neither root's own (with a single name, unless a folder) nor
// the owner's already, i.e. something renamed over what was made, which is
// then left as it is.
bool give_made_to_owner(int fd, const std::optional<EntryOwner>& owner);
// The same for the link `name` of `folder` that the caller has just made,
// through a descriptor of the link itself: false when what `name` holds now
// is no link of ours (renamed over it, e.g. a hard link of someone's file),
// which is then left as it is.
bool give_made_link_to_owner(int folder, const char* name, const std::optional<EntryOwner>& owner);

// openat2 with links, magic links and escapes refused: ELOOP (a link on the
// way) and EXDEV (an escape) come back as errno like any other failure.
int open_beneath(int dirfd, const char* path, int flags, unsigned mode = 0);

// Opens the folder at the absolute path `path` as the kernel walks it from
// the file system's root, refusing a link or a ".." anywhere on the way
// (ELOOP); invalid (errno set) when it cannot.
UniqueFd open_real_folder(const std::string& path);
// The identity of the folder open_real_folder finds at `path` now.
std::optional<FileId> real_folder_id(const std::string& path);

// Opens a root of resolution (a share's folder, or the default shared
// directory when `alias` is empty) and checks that it is still the folder
// the context recorded (`id`, when there was one). Missing, it comes back
// invalid; reached through a link, or another folder (or none) where the
// recorded one was, it is RootChanged, with a warning in the log.
PathResult<UniqueFd> open_share_root(const std::string& path, const std::optional<FileId>& id, std::string_view alias);

// A resolved request path. `dir` is the directory that holds `name`; an empty
// `name` means the path is the root itself and `dir` is the root. `dir` is not
// valid when the root or one of the folders on the way does not exist (the
// path may still name something to be created, but nothing can be done there).
struct ResolvedPath {
  std::string root_path;  // the root as configured
  std::string path;    // the root path with the segments appended, for messages
  std::string parent;  // the path of the folder holding `name` ("" for the root)
  UniqueFd dir;
  std::string name;
  UniqueFd root;                   // the root directory (invalid when it cannot be opened)
  std::vector<std::string> below;  // the segments below the root, `name` last

  bool is_root() const { return name.empty(); }
  // fstatat without following a link at the last name; errno on failure.
  int stat(struct ::stat& st) const;
};

// Walks the request path from its root. Fails with UnsafeLink for a link (or
// an entry that cannot be inspected) anywhere below the root, Escape when the
// walk would leave it.
PathResult<ResolvedPath> resolve_request_path(const FileServiceContext& ctx, std::string_view text);

// Opens the folder `segments` below the root path `root` again, refusing a
// link anywhere on the way, the root's own path included; invalid (errno
// set) when it cannot.
UniqueFd open_folder_below(const std::string& root, const std::vector<std::string>& segments);

// Inspects one name inside an open directory without following it: a link or
// an unreadable entry is UnsafeLink; a missing one passes; a name longer than
// the file system takes is BadSegment.
PathResult<void> check_path_component(int dirfd, const std::string& name);

// Whether the open folder `dir`, or any folder above it up to the file
// system's root, satisfies `match` (one descriptor open at a time).
bool folder_or_ancestor_matches(int dir, const std::function<bool(const FileId&)>& match);

bool is_read_only_share(const FileServiceContext& ctx, std::string_view text);
// Whether the request path leads into (or names) the root folder of a
// read-only share, or a folder below one, judged by identity: the same
// folder reached through another share, or through the default shared
// directory above it, is read-only as well.
bool lies_in_read_only_share(const FileServiceContext& ctx, std::string_view text);
bool is_share_root(const FileServiceContext& ctx, std::string_view text);

// Opens a resolved path as a regular file for reading: a link at the last name
// is not followed, and FIFOs, sockets and devices are refused before anything
// could block on them.
Result<UniqueFd> open_regular_file(const ResolvedPath& path);

}  // namespace linkrill::server
