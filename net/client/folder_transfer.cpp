#include "net/client/folder_transfer.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include <spdlog/fmt/fmt.h>

#include "net/client/transfer_waits.hpp"
#include "net/client/upload.hpp"
#include "net/common/log.hpp"
#include "net/common/runtime.hpp"

namespace linkrill::client {

namespace fs = std::filesystem;

std::string summarize_failures(const FailureList& failures) {
  std::string first;
  if (!failures.empty()) first = failures.front().path + ": " + failures.front().text;
  return fmt::format("{} 个文件失败（已跳过），如：{}", failures.size(), first);
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32 || c == 127) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_resume_file(std::string_view name) {
  for (std::string_view suffix : {".download-part", ".download-part.json", ".download-part.tmp", ".upload-part.json",
                                  ".upload-part.tmp"})
    if (name.ends_with(suffix)) return true;
  // Record temporaries of earlier versions: the record's name, ".tmp-" and hex.
  const auto tmp = name.rfind(".json.tmp-");
  return tmp != std::string_view::npos &&
         (name.substr(0, tmp).ends_with(".download-part") || name.substr(0, tmp).ends_with(".upload-part"));
}

std::optional<std::string_view> download_resume_owner(std::string_view name) {
  for (std::string_view suffix : {".download-part", ".download-part.json", ".download-part.tmp"})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  return std::nullopt;
}

Result<void> check_download_target(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.size() + kLongestPartSuffix.size() > kMaxFileNameBytes)
    return fail(ErrorKind::InvalidInput,
                fmt::format(fmt::runtime(kTextNameTooLong), kMaxFileNameBytes - kLongestPartSuffix.size(),
                            utf8_lossy(name)));
  // The path and its terminating zero must fit the system's limit.
  if (target.native().size() + kLongestPartSuffix.size() >= kMaxLocalPathBytes)
    return fail(ErrorKind::InvalidInput,
                fmt::format(fmt::runtime(kTextLocalPathTooLong), kMaxLocalPathBytes, utf8_lossy(target.native())));
  return {};
}

Result<std::string> download_root_name(std::string_view remote) {
  const auto slash = remote.rfind('/');
  std::string name(slash == std::string_view::npos ? remote : remote.substr(slash + 1));
  if (name.empty() && slash != std::string_view::npos) return name;
  if (!validate_entry_name(name))
    return fail(ErrorKind::InvalidInput, fmt::format(fmt::runtime(kTextBadRootName), quoted_name(name)));
  return name;
}

std::string upload_root_name(std::string_view local) {
  while (!local.empty() && (local.back() == '/' || local.back() == '\\')) local.remove_suffix(1);
  const auto sep = local.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? local : local.substr(sep + 1));
}

bool escaping_entry_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

std::optional<std::string> untransferable_entry_name(std::string_view name) {
  // The server shows bytes that are not text as U+FFFD: such a name no
  // longer leads back to the file, or leads to another one.
  if (name.find("\xEF\xBF\xBD") != std::string_view::npos) return std::string(kTextNotTextNameSkipped);
  // What the server refuses in a request path, beyond what cannot be a
  // local name: these characters, DEL and the C1 controls (U+0080-U+009F).
  bool refused = name.find_first_of("\"*<>?|\x7f") != std::string_view::npos;
  for (std::size_t i = 0; !refused && i + 1 < name.size(); ++i)
    refused = name[i] == '\xC2' && static_cast<unsigned char>(name[i + 1]) < 0xA0;
  if (refused || !validate_entry_name(name)) return std::string(kTextUnaddressableNameSkipped);
  return std::nullopt;
}

namespace {

struct Walked {
  std::vector<std::string> folders;
  std::vector<LocalFile> files;
  FailureList skipped;
};

// Files below the chunking threshold moving at the same time, so that their
// set-up and round trips overlap. Each holds one or two streams at a time;
// a chunked file, with its four chunk workers, moves on its own.
constexpr std::size_t kSmallFilesInFlight = 8;

// `n` runs of `lane()` side by side, as a tree of pairs.
template <class Lane>
Task<void> side_by_side(std::size_t n, Lane& lane) {
  using namespace asio::experimental::awaitable_operators;
  if (n <= 1) {
    co_await lane();
    co_return;
  }
  auto left = side_by_side(n / 2, lane);
  auto right = side_by_side(n - n / 2, lane);
  co_await (std::move(left) && std::move(right));
}

// The loop both directions share: files start in list order, a run of small
// files up to kSmallFilesInFlight at once. The user's cancel starts no
// further file and ends everything once the files in flight have ended; any
// other failure is skipped and listed in list order. Tasks run on strands,
// so the lanes below take turns and share their state without a lock; the
// progress callback can also come from chunk workers and takes one.
template <class One>
Task<Result<FailureList>> move_files(const std::vector<LocalFile>& files, FailureList failures, const FileFn& on_file,
                                     const ProgressFn& on_progress, const CancelFlag& cancel, std::string_view verb,
                                     One one) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  // Bytes of the files finished, and of each file in flight.
  struct Tally {
    std::mutex mu;
    std::uint64_t done = 0;
    std::map<std::size_t, std::uint64_t> moving;
  };
  auto tally = std::make_shared<Tally>();
  auto adapter_for = [&](std::size_t i) -> ProgressFn {
    if (!on_progress) return {};
    return [tally, i, total, progress = on_progress](std::uint64_t done, std::uint64_t) {
      std::uint64_t now = 0;
      {
        std::lock_guard g(tally->mu);
        tally->moving[i] = done;
        now = tally->done;
        for (const auto& [k, n] : tally->moving) now += n;
      }
      progress(now, total);
    };
  };
  auto log = log::get(kLogTarget);
  std::map<std::size_t, std::string> skipped;
  std::optional<Error> stopped;
  std::size_t next = 0;
  auto run_one = [&](std::size_t i) -> Task<void> {
    const LocalFile& file = files[i];
    if (on_file) on_file(file.path, i + 1, files.size());
    // Named, never temporaries inside a co_await: g++ 12 destroys those twice.
    ProgressFn adapter = adapter_for(i);
    Result<void> moved = co_await one(file, std::move(adapter));
    {
      std::lock_guard g(tally->mu);
      tally->moving.erase(i);
      if (moved) tally->done += file.size;
    }
    if (moved) co_return;
    if (is_cancelled(moved.error())) {
      if (!stopped) stopped = std::move(moved).error();
      co_return;
    }
    std::string text = moved.error().message();
    log->warn("{}失败（跳过）{}: {}", verb, file.path, text);
    skipped.emplace(i, std::move(text));
  };
  // Takes the files of [next, end) one after another until they are gone or
  // the transfer is cancelled.
  auto lane = [&](std::size_t end) -> Task<void> {
    while (!stopped && next < end) {
      if (auto c = check_cancelled(cancel); !c) {
        stopped = std::move(c).error();
        break;
      }
      const std::size_t i = next++;
      co_await run_one(i);
    }
  };
  while (next < files.size() && !stopped) {
    if (files[next].size >= kChunkThreshold) {
      co_await lane(next + 1);
      continue;
    }
    std::size_t end = next;
    while (end < files.size() && files[end].size < kChunkThreshold) ++end;
    auto one_lane = [&lane, end] { return lane(end); };
    co_await side_by_side(kSmallFilesInFlight, one_lane);
  }
  if (stopped) co_return fail(std::move(*stopped));
  for (auto& [i, text] : skipped) failures.push_back({files[i].path, std::move(text)});
  co_return failures;
}

}  // namespace

Task<Result<FailureList>> upload_folder(TransferClient& client, fs::path local, std::string remote, FileFn on_file,
                                        ProgressFn on_progress, CancelFlag cancel, FolderOptions options) {
  LR_CO_TRY(check_cancelled(cancel));
  // The walk owns its root: a cancel does not wait for a disk that hangs.
  auto walk = [root = local]() -> Result<Walked> {
    LR_TRY_ASSIGN(LocalTree tree, list_local_tree(root));
    Walked w{std::move(tree.folders), {}, {}};
    for (auto& s : tree.skipped) w.skipped.push_back({std::move(s.path), std::move(s.reason)});
    // What an interrupted transfer left in this folder is ours, not the
    // user's: sending it would put resume records on the server. A user's
    // file of such a name is left out too, and the list says so.
    for (auto& f : tree.files) {
      if (is_resume_file(f.path)) w.skipped.push_back({std::move(f.path), std::string(kTextResumeFileSkipped)});
      else w.files.push_back(std::move(f));
    }
    return w;
  };
  auto walking = spawn_blocking_detachable(std::move(walk));
  auto listed = co_await unless_cancelled(cancel, options.timing.cancel_poll, std::move(walking));
  if (!listed) co_return fail(std::move(listed).error());
  LR_CO_TRY(check_cancelled(cancel));
  // Arguments are named, never temporaries inside a co_await: g++ 12
  // destroys those twice.
  const auto poll = options.timing.cancel_poll;
  std::string top = remote;
  auto making = mkdir_with_failover(client, std::move(top), options.timing.calls);
  LR_CO_TRY(co_await unless_cancelled(cancel, poll, std::move(making)));
  for (const auto& folder : listed->folders) {
    std::string path = join_remote_path(remote, folder);
    auto made = mkdir_with_failover(client, std::move(path), options.timing.calls);
    LR_CO_TRY(co_await unless_cancelled(cancel, poll, std::move(made)));
  }
  auto one = [&](const LocalFile& file, ProgressFn adapter) -> Task<Result<void>> {
    fs::path source = local / file.path;
    std::string target = join_remote_path(remote, file.path);
    co_return co_await upload_file_unstated(client, std::move(source), std::move(target), std::move(adapter), cancel,
                                            options.timing);
  };
  FailureList skipped = std::move(listed->skipped);
  co_return co_await move_files(listed->files, std::move(skipped), on_file, on_progress, cancel, "上传", one);
}

Task<Result<FailureList>> download_folder(TransferClient& client, std::string remote, fs::path local, FileFn on_file,
                                          ProgressFn on_progress, CancelFlag cancel, FolderOptions options) {
  LR_CO_TRY(check_cancelled(cancel));
  struct Pending {
    std::string remote;
    std::string relative;
    std::size_t depth = 0;
  };
  std::vector<Pending> stack{{remote, "", 0}};
  std::vector<std::string> folders;
  std::vector<LocalFile> files;
  FailureList skipped;
  std::size_t entries = 0, path_bytes = 0;
  while (!stack.empty()) {
    // A huge or looping tree must stay cancellable while it is walked.
    LR_CO_TRY(check_cancelled(cancel));
    Pending at = std::move(stack.back());
    stack.pop_back();
    const CallTiming calls = options.timing.calls;
    auto op = [&at, calls](Session s) { return list_dir_for_tree(std::move(s), at.remote, calls); };
    auto listing_op = run_with_failover(client, std::move(op));
    LR_CO_TRY_ASSIGN(std::vector<proto::EntryMeta> listing,
                     co_await unless_cancelled(cancel, options.timing.cancel_poll, std::move(listing_op)));
    // An entry named as a sibling's part file or record would be taken,
    // moved or removed by that sibling's download (a folder of such a name
    // makes it fail): it is left out and listed.
    std::set<std::string_view> file_names;
    for (const auto& e : listing)
      if (e.kind != proto::EntryKind::Dir) file_names.insert(e.name);
    for (const auto& e : listing) {
      if (escaping_entry_name(e.name))
        co_return fail(ErrorKind::InvalidData, fmt::format(fmt::runtime(kTextBadEntryName), quoted_name(e.name)));
      if (auto why = untransferable_entry_name(e.name)) {
        skipped.push_back({join_remote_path(at.relative, e.name), std::move(*why)});
        continue;
      }
      if (++entries > options.max_entries)
        co_return fail(ErrorKind::InvalidData, fmt::format(fmt::runtime(kTextRemoteTooLarge), options.max_entries));
      std::string relative = join_remote_path(at.relative, e.name);
      // A folder's path is kept twice (to make it, to list it), a file's once.
      path_bytes += relative.size() * (e.kind == proto::EntryKind::Dir ? 2 : 1);
      if (path_bytes > options.max_path_bytes)
        co_return fail(ErrorKind::InvalidData,
                       fmt::format(fmt::runtime(kTextRemoteNamesTooLarge), options.max_path_bytes));
      if ((local / relative).native().size() + kLongestPartSuffix.size() >= kMaxLocalPathBytes)
        co_return fail(ErrorKind::InvalidData, fmt::format(fmt::runtime(kTextLocalPathTooLong), kMaxLocalPathBytes,
                                                           utf8_lossy((local / relative).native())));
      auto owner = download_resume_owner(e.name);
      if (owner && file_names.contains(*owner)) {
        skipped.push_back({std::move(relative), std::string(kTextSiblingResumeNameSkipped)});
      } else if (e.kind == proto::EntryKind::Dir) {
        if (at.depth + 1 > options.max_depth)
          co_return fail(ErrorKind::InvalidData, fmt::format(fmt::runtime(kTextRemoteTooDeep), options.max_depth));
        folders.push_back(relative);
        stack.push_back({join_remote_path(at.remote, e.name), std::move(relative), at.depth + 1});
      } else {
        files.push_back({std::move(relative), e.size});
      }
    }
  }
  // The job owns what it makes: a cancel does not wait for a disk that hangs.
  auto make = [root = local, made = folders]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(Error::from_error_code(ec).context("创建本地目录 " + root.string()));
    for (const auto& f : made) {
      fs::create_directories(root / f, ec);
      if (ec) return fail(Error::from_error_code(ec).context("创建本地目录 " + (root / f).string()));
    }
    return {};
  };
  auto making = spawn_blocking_detachable(std::move(make));
  LR_CO_TRY(co_await unless_cancelled(cancel, options.timing.cancel_poll, std::move(making)));
  auto one = [&](const LocalFile& file, ProgressFn adapter) -> Task<Result<void>> {
    fs::path target = local / file.path;
    LR_CO_TRY(check_download_target(target));
    if (!options.overwrite) {
      // On the pool, and not waited for past a cancel: the target's disk may hang.
      auto look = [path = target] {
        struct ::stat st {};
        return Result<bool>(::lstat(path.c_str(), &st) == 0);
      };
      auto looking = spawn_blocking_detachable(std::move(look));
      LR_CO_TRY_ASSIGN(bool exists, co_await unless_cancelled(cancel, options.timing.cancel_poll, std::move(looking)));
      if (exists) co_return fail(ErrorKind::AlreadyExists, std::string(kTextExistsNotReplaced));
    }
    std::string source = join_remote_path(remote, file.path);
    // The listing's entry stands for the stat; only its kind and size count.
    proto::EntryMeta listed{fs::path(file.path).filename().string(), proto::EntryKind::File, file.size, 0};
    auto r = co_await download_listed_file(client, std::move(source), std::move(target), std::move(listed),
                                           std::move(adapter), cancel, options.timing);
    if (!r) co_return fail(std::move(r).error());
    co_return Result<void>{};
  };
  co_return co_await move_files(files, std::move(skipped), on_file, on_progress, cancel, "下载", one);
}

}  // namespace linkrill::client
