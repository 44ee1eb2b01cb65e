/*
 * Descends a tree one name at a time, opening each folder relative to its parent's descriptor, so
 * no full path is ever assembled. Entering pushes a frame and leaving pops it; listing() and
 * folder_fd() both go through ensure_open(), which brings back a stream closed to stay within the
 * budget. They index the top frame without checking for an empty stack, so a folder must have been
 * entered first.
 */
#include "net/server/tree_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linkrill::server {

Error too_deep_error(std::size_t limit) {
  return Error(ErrorKind::InvalidInput, "目录层级过深（超过 " + std::to_string(limit) + " 层）");
}

DirStream::DirStream(UniqueFd fd) {
  if (!fd.valid()) return;
  dir_ = ::fdopendir(fd.get());
  // On success the stream owns the descriptor, so it is released here; on failure `fd` still
  // closes it.
  if (dir_) fd.release();
}

DirStream& DirStream::operator=(DirStream&& o) noexcept {
  if (this != &o) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(o.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_) ::closedir(dir_);
}

const char* DirStream::next(int& err) {
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir_);
    if (!e) {
      err = errno;
      return nullptr;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    err = 0;
    // The name lives in the stream's buffer: copy it before reading on or closing the stream.
    return e->d_name;
  }
}

UniqueFd open_dir_below(int dirfd, const char* name) {
  return UniqueFd(open_beneath(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
}

FolderWalk::FolderWalk(int base, Resume resume, std::size_t max_depth, std::size_t open_budget)
    : base_(base), resume_(resume), max_depth_(max_depth), budget_(std::max<std::size_t>(open_budget, 2)) {}

Result<int> FolderWalk::enter(const std::string& name) {
  int parent = base_;
  if (!frames_.empty()) {
    LR_TRY_ASSIGN(parent, folder_fd());
    // Set before the open is tried, so a name that fails to open also becomes the resume marker.
    frames_.back().last_child = name;
  }
  UniqueFd child(open_dir_below(parent, name.c_str()));
  if (!child.valid()) return errno;
  auto id = file_id(child.get());
  // Zero would read as success to the caller, hence EIO when errno says nothing.
  if (!id) return errno != 0 ? errno : EIO;
  DirStream stream(std::move(child));
  if (!stream.valid()) return errno;
  // Pushed only once everything is open, so a failed enter leaves the depth unchanged.
  frames_.push_back(Frame{name, *id, std::move(stream), false, {}});
  // Only the newest `budget_` folders stay open.
  if (frames_.size() > budget_) frames_[frames_.size() - 1 - budget_].stream.reset();
  return 0;
}

Result<void> FolderWalk::begin(const std::string& name) {
  LR_TRY_ASSIGN(int err, enter(name));
  if (err != 0) return fail(Error::from_errno(err));
  return {};
}

void FolderWalk::leave() { frames_.pop_back(); }

Result<const char*> FolderWalk::next_entry() {
  LR_TRY_ASSIGN(DirStream* dir, listing());
  int err = 0;
  const char* entry = dir->next(err);
  if (!entry && err != 0) return fail(Error::from_errno(err));
  return entry;
}

Result<void> FolderWalk::ensure_open(std::size_t index) {
  if (frames_[index].stream) return {};
  // Open folders form the top of the stack, so the nearest open one below
  // `index` is the base when none is.
  std::size_t from = index;
  while (from > 0 && !frames_[from - 1].stream) --from;
  UniqueFd step;  // a stepping stone that does not stay open
  int parent = from == 0 ? base_ : frames_[from - 1].stream->fd();
  // With index 20 and budget 16 this is 5: frames 0 to 4 are only passed through, 5 to 20 stay
  // open. The test avoids unsigned wraparound near the root.
  const std::size_t keep_from = index + 1 > budget_ ? index + 1 - budget_ : 0;
  for (std::size_t i = from; i <= index; ++i) {
    Frame& f = frames_[i];
    UniqueFd fd(open_dir_below(parent, f.name.c_str()));
    if (!fd.valid()) return fail(Error::from_errno(errno, "重新打开目录 " + f.name));
    if (file_id(fd.get()) != f.id) return fail(ErrorKind::Other, "目录在遍历时被移动或替换: " + f.name);
    if (i < keep_from) {
      // The previous stone closes only now, after its child was opened through it.
      step = std::move(fd);
      parent = step.get();
      continue;
    }
    DirStream stream(std::move(fd));
    if (!stream.valid()) return fail(Error::from_errno(errno, "重新打开目录 " + f.name));
    f.reopened = true;
    if (resume_ == Resume::AfterLast && !f.last_child.empty()) {
      // Names come back in the same order while the folder is unchanged;
      // when the marker is gone the rest of this folder is left out.
      int err = 0;
      while (const char* n = stream.next(err))
        if (f.last_child == n) break;
      if (err != 0) return fail(Error::from_errno(err, "重新读取目录 " + f.name));
    }
    // Stored only once positioned, so a failed skip leaves the frame closed.
    f.stream = std::move(stream);
    parent = f.stream->fd();
  }
  return {};
}

Result<DirStream*> FolderWalk::listing() {
  LR_TRY(ensure_open(frames_.size() - 1));
  return &*frames_.back().stream;
}

// The descriptor stays owned by the frame's stream and closes with it.
Result<int> FolderWalk::folder_fd() {
  LR_TRY(ensure_open(frames_.size() - 1));
  return frames_.back().stream->fd();
}

}  // namespace linkrill::server
