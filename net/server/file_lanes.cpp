/*
 * Derives lane limits from a thread count and hands callers one process-wide pair of lanes, built
 * on first use.
 */
#include "net/server/file_lanes.hpp"

#include <algorithm>
#include <thread>

namespace linkrill::server {

LaneLimits file_lane_limits(std::size_t threads) {
  LaneLimits l;
  l.threads = threads;
  l.max_threads = 4 * threads;
  // Halving rounds down: 5 threads give 2, and 1 would give 0 without the floor.
  l.peer_running = std::max<std::size_t>(1, threads / 2);
  l.path_running = l.peer_running;
  l.texts.peer_full = kTextLanePeerBusy;
  l.texts.path_full = kTextLanePathBusy;
  l.texts.lane_full = kTextLaneBusy;
  l.texts.jammed = kTextLaneJammed;
  l.texts.expired = kTextLaneExpired;
  l.texts.closed = kTextLaneClosed;
  return l;
}

std::shared_ptr<FileLanes> shared_file_lanes() {
  // hardware_concurrency() may return 0 when unknown; the floor then gives 4.
  static FileLanes* const lanes =
      new FileLanes(file_lane_limits(4), file_lane_limits(std::max(4u, std::thread::hardware_concurrency())));
  // Shares nothing: the lanes are never freed.
  static const std::shared_ptr<FileLanes> shared(std::shared_ptr<FileLanes>(), lanes);
  // Copies have use_count() 0 yet are non-null.
  return shared;
}

}  // namespace linkrill::server
