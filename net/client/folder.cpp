/*
 * Lists a local tree with a stack of open directory listings instead of recursion, so depth costs
 * open listings, not call frames. list_local_tree passes its root as both `root` and `folder` of
 * walk_local_dir and returns the lists only if the whole walk succeeds. Each path is opened by its
 * real bytes and recorded as text relative to the root. The string helpers keep no state. Of the
 * two remote steps, mkdir_with_failover applies the failover rule itself, while list_dir_for_tree
 * makes a single call on the session it is given.
 */
#include "net/client/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

namespace linkrill::client {

namespace fs = std::filesystem;

Result<void> check_cancelled(const CancelFlag& flag) {
  // A relaxed load orders no other memory: seeing the flag set says nothing about other writes of
  // the thread that set it.
  if (flag && flag->load(std::memory_order_relaxed)) return std::unexpected(Cancelled::error());
  return {};
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append("/").append(name);
  return out;
}

bool validate_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  // Unsigned, because where char is signed the bytes of "文" would be negative, hence below 32, and
  // be refused.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 32) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // Without a dot, find gives npos and the stem is the whole name; ".hidden" has an empty stem,
  // which matches nothing.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

namespace {

// The path below the root with "/" between components (the separator here
// already); the whole path when the root is not a prefix of it.
std::string relative_text(const fs::path& root, const fs::path& entry) {
  std::string_view rest = entry.native();
  const std::string_view r = root.native();
  // The prefix must end at a component border: root "/a/b" must not match "/a/bc". The size
  // comparison comes before the index so that rest[r.size()] stays in range.
  if (!r.empty() && rest.starts_with(r) && (r.back() == '/' || rest.size() == r.size() || rest[r.size()] == '/')) {
    rest.remove_prefix(r.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  return utf8_lossy(rest);
}

Result<fs::directory_iterator> open_listing(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A failed open yields the end iterator, so without this check it would pass for an empty
  // folder.
  if (ec) return fail(Error::from_error_code(ec).context("读取目录 " + folder.string()));
  return it;
}

}  // namespace

Result<void> walk_local_dir(const fs::path& root, const fs::path& folder, std::vector<std::string>& folders,
                            std::vector<LocalFile>& files, std::vector<SkippedEntry>& skipped,
                            std::size_t max_entries) {
  // The folders open on the walk, from `folder` down: a cycle leads back
  // into one of them.
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
  std::vector<fs::directory_iterator> open;
  LR_TRY_ASSIGN(auto first, open_listing(folder));
  open.push_back(std::move(first));
  std::size_t entries = 0;
  while (!open.empty()) {
    if (open.back() == fs::directory_iterator()) {
      open.pop_back();
      // A finished folder is no longer an ancestor; if it stayed, a later link to it would be
      // taken for a cycle.
      if (ancestors.size() > open.size()) ancestors.pop_back();
      continue;
    }
    // Copied, since the increment invalidates the reference. Advancing before any descent means
    // the parent resumes at its next entry once the inner listing is popped.
    const fs::path entry = open.back()->path();
    std::error_code ec;
    open.back().increment(ec);
    if (ec) return fail(Error::from_error_code(ec));
    if (++entries > max_entries)
      return fail(ErrorKind::InvalidData, fmt::format(fmt::runtime(kTextWalkTooLarge), max_entries));
    if (::stat(entry.c_str(), &st) != 0) {
      // Saved at once, because the calls below may overwrite errno.
      const int err = errno;
      struct stat lst {};
      // ENOENT means either a missing link target or a vanished entry; lstat does not follow the
      // link and tells them apart.
      if (err == ENOENT && ::lstat(entry.c_str(), &lst) != 0) continue;  // gone meanwhile
      skipped.push_back({relative_text(root, entry), err == ENOENT ? std::string(kTextSkippedDangling)
                                                                   : Error::from_errno(err).message()});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
        skipped.push_back({relative_text(root, entry), std::string(kTextSkippedCycle)});
        continue;
      }
      folders.push_back(relative_text(root, entry));
      // The starting folder counts as one level, so a folder 511 levels below it is still opened
      // and one at 512 fails.
      if (open.size() >= kMaxWalkDepth)
        return fail(ErrorKind::InvalidData, std::string(kTextWalkTooDeep) + " " + entry.string());
      LR_TRY_ASSIGN(auto inner, open_listing(entry));
      open.push_back(std::move(inner));
      ancestors.push_back(id);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({relative_text(root, entry), static_cast<std::uint64_t>(st.st_size)});
    } else {
      skipped.push_back({relative_text(root, entry), std::string(kTextSkippedSpecial)});
    }
  }
  return {};
}

Result<LocalTree> list_local_tree(const fs::path& root, std::size_t max_entries) {
  LocalTree tree;
  LR_TRY(walk_local_dir(root, root, tree.folders, tree.files, tree.skipped, max_entries));
  return tree;
}

Task<Result<void>> mkdir_with_failover(TransferClient& client, std::string path, CallTiming timing) {
  // The references point into this coroutine's frame, which lives until the await ends; `path` is
  // not moved, so a repeated call still has it.
  auto op = [&path, &timing](Session s) { return mkdir_rpc(std::move(s), path, timing); };
  co_return co_await run_with_failover(client, std::move(op));
}

Task<Result<std::vector<proto::EntryMeta>>> list_dir_for_tree(Session session, std::string path, CallTiming timing) {
  co_return co_await list_dir_rpc(std::move(session), std::move(path), timing);
}

}  // namespace linkrill::client
