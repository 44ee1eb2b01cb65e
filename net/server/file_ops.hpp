// The directory and file operations behind List, Stat, Mkdir, Move, Copy,
// Remove and HashFile. They are synchronous and run in the file service's lanes;
// the long ones (copy, recursive remove, hashing) stop with Cancelled
// between pieces once `stop` is requested.
// Every access goes through descriptors from the share's root (paths.hpp);
// tree walks never follow links and never open FIFOs, sockets or devices.
// The outermost message of a failure is what the requester reads.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/server/digest_cache.hpp"
#include "net/server/paths.hpp"

namespace linkrill::server {

struct FileServiceContext;

struct FileEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;         // 0 for folders
  std::uint64_t modified_ms = 0;  // 0 before 1970
  bool operator==(const FileEntry&) const = default;
};

Result<std::vector<FileEntry>> list_directory(const FileServiceContext& ctx, std::string_view path);
Result<FileEntry> stat_entry(const FileServiceContext& ctx, std::string_view path);
Result<void> make_directory(const FileServiceContext& ctx, std::string_view path);
Result<void> move_path(const FileServiceContext& ctx, std::string_view from, std::string_view to,
                       std::stop_token stop = {});
Result<void> copy_path(const FileServiceContext& ctx, std::string_view from, std::string_view to,
                       std::stop_token stop = {});
Result<void> remove_path(const FileServiceContext& ctx, std::string_view path, bool recursive,
                         std::stop_token stop = {});
// 64 lower-case hex digits of the file's BLAKE3-256 digest, from `cache`
// when it holds the file unchanged (null: always read).
Result<std::string> hash_file_blake3(const ResolvedPath& path, std::stop_token stop = {}, DigestCache* cache = nullptr);

}  // namespace linkrill::server
