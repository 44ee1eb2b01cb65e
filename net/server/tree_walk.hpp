// Folder trees walked depth first with an explicit stack and a bounded
// number of open descriptors: only the folders nearest the current one stay
// open; one that was given up is opened again by name from the nearest open
// folder above it, links refused, and must still be the folder it was.
// Trees a peer may create are bounded in depth, so every one of them can be
// walked (copied, removed, searched) by the service.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "net/common/error.hpp"
#include "net/server/paths.hpp"

namespace linkrill::server {

// The deepest folder (in segments below its root) that Mkdir, Move and Copy
// create; walks go further (to kMaxWalkDepth below their start), so trees of
// shares nested inside one another can still be walked whole.
inline constexpr std::size_t kMaxTreeDepth = 1024;
inline constexpr std::size_t kMaxWalkDepth = 4096;
// Folders a walk keeps open at once.
inline constexpr std::size_t kOpenWalkFolders = 16;

// "目录层级过深（超过 N 层）"
Error too_deep_error(std::size_t limit);

// An open directory stream that owns its descriptor.
class DirStream {
 public:
  explicit DirStream(UniqueFd fd);
  DirStream(DirStream&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& o) noexcept;
  ~DirStream();
  bool valid() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and ".."; nullptr at the end, `err` set on failure.
  const char* next(int& err);

 private:
  DIR* dir_ = nullptr;
};

// Opens `name` inside `dirfd` as a directory to read, never through a link.
UniqueFd open_dir_below(int dirfd, const char* name);

class FolderWalk {
 public:
  // How the listing of a folder that was opened again goes on.
  enum class Resume {
    Restart,    // from its start: the caller knows what it already handled
    AfterLast,  // after the child folder the walk last entered from it
  };

  // Walks below the open folder `base` (not owned); at most `max_depth`
  // folders deep.
  FolderWalk(int base, Resume resume, std::size_t max_depth = kMaxWalkDepth,
             std::size_t open_budget = kOpenWalkFolders);

  // Enters the folder `name` of the current folder (of `base` at first):
  // 0, or the errno of opening it (ELOOP for a link, ENOTDIR for a file);
  // a failure when the current folder cannot be opened again. The caller
  // checks full() first.
  Result<int> enter(const std::string& name);
  // Enters the first folder; failing to open it is a failure.
  Result<void> begin(const std::string& name);
  void leave();
  bool empty() const { return frames_.empty(); }
  bool full() const { return frames_.size() >= max_depth_; }
  std::size_t depth() const { return frames_.size(); }
  // The current folder's name inside its parent.
  const std::string& name() const { return frames_.back().name; }

  // The current folder's listing; opened again when it was given up.
  Result<DirStream*> listing();
  // The next name in the current folder, nullptr at its end (the caller
  // then leaves it); a listing that fails is a failure. Afterwards here()
  // is the current folder's descriptor.
  Result<const char*> next_entry();
  int here() const { return frames_.back().stream->fd(); }
  // Whether the current folder's listing was opened again since it was entered.
  bool reopened() const { return frames_.back().reopened; }
  // The current folder's descriptor.
  Result<int> folder_fd();

 private:
  struct Frame {
    std::string name;
    FileId id;
    std::optional<DirStream> stream;
    bool reopened = false;
    std::string last_child;
  };
  Result<void> ensure_open(std::size_t index);

  int base_;
  Resume resume_;
  std::size_t max_depth_;
  std::size_t budget_;
  std::vector<Frame> frames_;
};

}  // namespace linkrill::server
