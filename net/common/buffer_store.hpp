// Buffers of file data on their way between a file and a stream, kept for
// the next reads instead of freed: a fresh quarter megabyte costs a page
// fault every 4 KiB and its zero fill, more than the copy it would hold.
// One bounded store for the process; what does not fit is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace linkrill {

class BufferStore {
 public:
  // What the store keeps at the most, and the least a buffer must hold to
  // be worth keeping.
  static constexpr std::size_t kMaxBytes = 32u << 20;
  static constexpr std::size_t kMinSize = 64 * 1024;

  // A kept buffer (its size and contents are what they were), or an empty one.
  static std::vector<std::uint8_t> take() {
    Store& s = store();
    std::lock_guard g(s.mu);
    if (s.kept.empty()) return {};
    std::vector<std::uint8_t> b = std::move(s.kept.back());
    s.kept.pop_back();
    s.bytes -= b.capacity();
    return b;
  }
  // Keeps `b` if there is room; `b` ends empty either way.
  static void give(std::vector<std::uint8_t>&& b) {
    std::vector<std::uint8_t> own = std::move(b);
    if (own.size() < kMinSize) return;
    Store& s = store();
    std::lock_guard g(s.mu);
    if (s.bytes + own.capacity() > kMaxBytes) return;
    s.bytes += own.capacity();
    s.kept.push_back(std::move(own));
  }
  static void give_all(std::vector<std::vector<std::uint8_t>>& bufs) {
    for (auto& b : bufs) give(std::move(b));
    bufs.clear();
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> kept;
    std::size_t bytes = 0;
  };
  static Store& store() {
    static Store s;
    return s;
  }
};

}  // namespace linkrill
