// The threads the file service does its file-system work on: one lane for
// short metadata work (listing, metadata, creating, renaming, the read-only
// gate) and one for data and long jobs (reads, writes, hashing, copying,
// recursive removal), each shared by every peer with a share for each
// (net/common/lane.hpp): a folder or file that stops answering holds only
// the threads of the peer and the path that asked for it.
#pragma once

#include <memory>
#include <string_view>

#include "net/common/lane.hpp"

namespace linkrill::server {

inline constexpr std::string_view kTextLanePeerBusy = "文件服务器繁忙：你的文件操作已有太多在等待，请等它们结束后再试";
inline constexpr std::string_view kTextLanePathBusy = "文件服务器繁忙：同一路径上已有太多文件操作在等待，该位置可能无响应";
inline constexpr std::string_view kTextLaneBusy = "文件服务器繁忙：等待中的文件操作过多，请稍后再试";
inline constexpr std::string_view kTextLaneJammed = "文件服务器的文件系统无响应：所有工作线程都卡在未返回的文件操作上";
inline constexpr std::string_view kTextLaneExpired = "文件操作等待超时：文件服务器的文件系统可能无响应";
inline constexpr std::string_view kTextLaneClosed = "文件服务已停止";

struct FileLanes {
  FileLanes(LaneLimits metadata_limits, LaneLimits transfer_limits)
      : metadata(std::move(metadata_limits)), transfer(std::move(transfer_limits)) {}
  Lane metadata;
  Lane transfer;
};

// The limits of a lane of `threads` threads with the file service's texts:
// a peer's jobs, and the jobs on one path, hold at most half of them, and
// stuck ones are replaced up to four times as many.
LaneLimits file_lane_limits(std::size_t threads);

// The process's own lanes: metadata on 4 threads, data on max(4, cores).
// They live as long as the process (a thread stuck in a file system that
// never answers must not hold up its exit).
std::shared_ptr<FileLanes> shared_file_lanes();

}  // namespace linkrill::server
