// Whole folders moved as one transfer: the folders are made first, then the
// files go one at a time through the single-file engines; a file that fails
// is skipped and listed, while a cancellation, a listing, a folder that
// cannot be made or a bound of the walk ends the whole transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client/download.hpp"
#include "net/client/folder.hpp"
#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"

namespace linkrill::client {

// (relative path, 1-based index, number of files) as each file begins.
using FileFn = std::function<void(const std::string& path, std::size_t index, std::size_t count)>;

struct FileFailure {
  std::string path;  // relative, "/"-separated
  std::string text;  // with its whole chain of causes
  bool operator==(const FileFailure&) const = default;
};
using FailureList = std::vector<FileFailure>;

// "{n} 个文件失败（已跳过），如：{path}: {text}" of the first skipped file.
std::string summarize_failures(const FailureList& failures);

// The name between double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_name(std::string_view name);

inline constexpr std::string_view kTextBadEntryName = "远端返回非法条目名（拒绝写入本地）: {}——已中止本次目录下载";
inline constexpr std::string_view kTextBadRootName = "目录名不能用作本地文件夹名（拒绝写入本地）: {}";
inline constexpr std::string_view kTextRemoteTooDeep = "远端目录层级过深（超过 {} 层）——已中止本次目录下载";
inline constexpr std::string_view kTextRemoteTooLarge = "远端目录条目过多（超过 {} 个）——已中止本次目录下载";
inline constexpr std::string_view kTextRemoteNamesTooLarge = "远端目录的路径合计过大（超过 {} 字节）——已中止本次目录下载";
inline constexpr std::string_view kTextLocalPathTooLong = "本地路径过长（超过 {} 字节）: {}";
inline constexpr std::string_view kTextNameTooLong = "文件名过长（超过 {} 字节），无法在本地保存续传文件: {}";
inline constexpr std::string_view kTextExistsNotReplaced = "本地已有同名文件（未覆盖）";
inline constexpr std::string_view kTextResumeFileSkipped = "名称是断点续传文件的名称（未完成的下载或续传记录），未上传";
inline constexpr std::string_view kTextUnaddressableNameSkipped =
    "名称含有不能传输的字符（? : * \" < > | \\ 或控制字符），或以空格、点结尾，或超过 255 字节，或是设备名，未下载";
inline constexpr std::string_view kTextNotTextNameSkipped =
    "名称含有不是有效文本（UTF-8）的字节（列出时显示为 U+FFFD），不能按此名称下载，未下载";
inline constexpr std::string_view kTextSiblingResumeNameSkipped =
    "名称是同一目录中另一文件下载时所用的断点续传文件名称（下载会与之冲突），未下载";

// Longest local path and file name the system takes; a download also needs
// room for its resume files beside the target, of which the record has the
// longest name (its temporary's is shorter).
inline constexpr std::size_t kMaxLocalPathBytes = 4'096;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kLongestPartSuffix = ".download-part.json";

struct FolderOptions {
  TransferTiming timing{};
  // Download: replace local files of the same name instead of skipping them.
  bool overwrite = false;
  // Bounds of the remote walk: levels below the root, entries in all.
  std::size_t max_depth = 256;
  std::size_t max_entries = kMaxLocalEntries;
  // The paths the walk keeps, in bytes: long names cost more than the count.
  std::size_t max_path_bytes = 256u << 20;
};

// A remote entry name that could leave its folder or is no name at all
// (empty, ".", "..", holding "/" or NUL): only a broken or hostile server
// lists one, and the folder download ends.
bool escaping_entry_name(std::string_view name);
// Why a folder download leaves out a remote entry of this name (it lists it
// with this text): the server cannot be asked for it by this name, or the
// name cannot be a local one; nullopt for a name that can be transferred.
std::optional<std::string> untransferable_entry_name(std::string_view name);

// Whether a file is named as a resume file of these engines (a download's
// part file, an upload's or download's record or its temporary), which a
// folder upload leaves out and lists as skipped.
bool is_resume_file(std::string_view name);

// The name of the file whose download keeps its part file, record or
// record temporary under `name`; nullopt for a name of no such form.
std::optional<std::string_view> download_resume_owner(std::string_view name);

// The download target has room for its resume files: a clear failure when
// its name or its whole path would pass the system's limits.
Result<void> check_download_target(const std::filesystem::path& target);

// The root name of a folder download: `remote` after its last "/", which
// must be a valid entry name; empty only for a path ending in "/".
Result<std::string> download_root_name(std::string_view remote);
// The root name of a folder upload: the last component after trailing "/"
// and "\" are removed.
std::string upload_root_name(std::string_view local);

// The remote folder, then every folder below the local one, then the files
// one by one. Resume files, pipes, devices, link loops and other entries the
// walk cannot take are left out and listed as skipped.
Task<Result<FailureList>> upload_folder(TransferClient& client, std::filesystem::path local, std::string remote,
                                        FileFn on_file = {}, ProgressFn on_progress = {}, CancelFlag cancel = {},
                                        FolderOptions options = {});

// Walks the remote tree depth first before anything is written (every
// name checked, cancel checked per listing, depth and entries bounded,
// local paths within the system's limit), makes the local folders, then
// downloads the files one by one.
Task<Result<FailureList>> download_folder(TransferClient& client, std::string remote, std::filesystem::path local,
                                          FileFn on_file = {}, ProgressFn on_progress = {}, CancelFlag cancel = {},
                                          FolderOptions options = {});

}  // namespace linkrill::client
