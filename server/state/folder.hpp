// Files in the data folder, reached through a descriptor of the folder
// itself. The service and the elevated roles run as root there, so every
// file they write is created relative to a folder that was opened without
// following links and that root alone can change: a name planted by someone
// else is never followed, and a fresh temporary name is made for each write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "net/common/error.hpp"
#include "platform/process.hpp"

namespace corbel_gui::folder {

using linkrill::Result;
using linkrill::platform::Fd;

inline constexpr std::string_view kTextUntrustedFolder = "数据目录可被其他用户改动，拒绝写入";

// `path` (made absolute and normal) opened one component at a time from the
// root, none of them followed if it is a link ("Protected path contains
// reparse point" names the first that is). O_RDONLY for the last component.
Result<Fd> open_without_links(const std::filesystem::path& path);

// The folder `fd` is one that root alone can change: owned by root, no write
// bit for group or others, no access control list. PermissionDenied with
// kTextUntrustedFolder otherwise.
Result<void> check_root_alone(int fd, const std::filesystem::path& shown);

// The data folder for writing files in it. As root: opened without links and
// checked with check_root_alone, so that nothing is written into a folder
// another user could change. Otherwise opened as any folder is.
Result<Fd> open_data_folder(const std::filesystem::path& path);

// Writes `bytes` as `name` in the folder `dirfd`: a fresh temporary sibling
// ("<name>.tmp-" and 16 random hex digits) is created exclusively, without
// following links, given `mode` whatever the umask, filled, flushed when
// `durable`, and renamed over `name`; with `durable` the folder is flushed
// too. 0, or the errno of the step that failed (nothing is left behind then).
int replace_file_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode, bool durable);
// The same with the temporary's content written by `fill` (given its
// descriptor; 0 or an errno).
int replace_file_at(int dirfd, std::string_view name, mode_t mode, bool durable,
                    const std::function<int(int fd)>& fill);

// A regular file `name` in `dirfd` opened without following links; the
// whole of it, or InvalidData when it holds more than `max_bytes`.
Result<std::string> read_file_at(int dirfd, std::string_view name, std::size_t max_bytes,
                                 const std::filesystem::path& shown);

}  // namespace corbel_gui::folder
