// What folder transfers are built from: the cancellation check of every
// transfer loop, the walk of a local folder tree into remote-style relative
// paths, the remote path join, the check of a name received from a server
// before it becomes a local name, and the remote folder steps that run under
// the failover rule.
#pragma once

#include "net/common/utf8.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/client/calls.hpp"
#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"

namespace linkrill::client {

// Owned by the transfer registry; only ever set from false to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The Cancelled failure once the flag is set; success without a flag.
Result<void> check_cancelled(const CancelFlag& flag);

// "folder/name", or the name alone for an empty folder; nothing is trimmed.
std::string join_remote_path(std::string_view folder, std::string_view name);

// Whether a name may be one local file or folder name on either system the
// peers run on: 1 to 255 bytes, not "." or "..", no "/", "\\", ":" or
// control character, no trailing space or dot, and no reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case) before the first dot.
bool validate_entry_name(std::string_view name);

// Names read from disk are shown with each maximal invalid UTF-8 part
// replaced by U+FFFD.
using linkrill::utf8_lossy;

struct LocalFile {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;
  bool operator==(const LocalFile&) const = default;
};

// An entry the walk leaves out, with the reason the caller shows.
struct SkippedEntry {
  std::string path;  // relative, "/"-separated
  std::string reason;
  bool operator==(const SkippedEntry&) const = default;
};
inline constexpr std::string_view kTextSkippedCycle = "链接指回其上层目录（环路）";
inline constexpr std::string_view kTextSkippedDangling = "链接目标不存在";
inline constexpr std::string_view kTextSkippedSpecial = "不是普通文件或目录";

// Depth first, in the system's listing order: a folder, then what it holds.
struct LocalTree {
  std::vector<std::string> folders;
  std::vector<LocalFile> files;
  std::vector<SkippedEntry> skipped;
};

// How deep a walk goes before it fails: each level holds an open listing.
inline constexpr std::size_t kMaxWalkDepth = 512;
inline constexpr std::string_view kTextWalkTooDeep = "目录层级过深";
// How many entries (folders, files and skipped ones) a walk takes before it
// fails: links can make a small tree look huge.
inline constexpr std::size_t kMaxLocalEntries = 1'000'000;
inline constexpr std::string_view kTextWalkTooLarge = "本地目录条目过多（超过 {} 个）";

// The tree below `root`, or the first failure of the walk.
Result<LocalTree> list_local_tree(const std::filesystem::path& root, std::size_t max_entries = kMaxLocalEntries);

// Adds what lies below `folder` to the lists. Links are followed; a folder
// that is one of its own ancestors on the walk is a cycle and left out (a
// folder reached again through a link elsewhere is walked again). Only
// regular files are listed; pipes, sockets, devices, dangling links,
// unreadable entries and cycles go to `skipped` with their reason. More
// than `max_entries` entries in all fail the walk. Failing to open a
// listing gives "读取目录 {path}" over the system's reason.
Result<void> walk_local_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                            std::vector<std::string>& folders, std::vector<LocalFile>& files,
                            std::vector<SkippedEntry>& skipped, std::size_t max_entries = kMaxLocalEntries);

// One mkdir_rpc under the failover rule.
Task<Result<void>> mkdir_with_failover(TransferClient& client, std::string path, CallTiming timing = {});

// One list_dir_rpc on the session, with its own copy of the path: the step
// a folder download runs under the failover rule for each remote folder.
Task<Result<std::vector<proto::EntryMeta>>> list_dir_for_tree(Session session, std::string path,
                                                              CallTiming timing = {});

}  // namespace linkrill::client
