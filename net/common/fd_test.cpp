// Positioned writes under the per-file write lock. While a test holds them,
// this process's pwritev calls on chosen descriptors stop inside the call
// (where a write to a hung mount would stall) until the test lets them go.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/common/fd.hpp"

namespace write_hold {
std::mutex mutex;
std::condition_variable changed;
std::set<int> fds;  // writes to these stop inside pwritev
int inside = 0;
bool released = false;
}  // namespace write_hold

extern "C" ssize_t pwritev(int fd, const iovec* iov, int count, off_t at) {
  static auto next = reinterpret_cast<ssize_t (*)(int, const iovec*, int, off_t)>(::dlsym(RTLD_NEXT, "pwritev"));
  {
    std::unique_lock g(write_hold::mutex);
    if (write_hold::fds.count(fd)) {
      ++write_hold::inside;
      write_hold::changed.notify_all();
      write_hold::changed.wait(g, [] { return write_hold::released; });
    }
  }
  return next(fd, iov, count, at);
}

namespace linkrill {
namespace {

namespace fs = std::filesystem;

// One more file than any fixed set of 64 locks could keep apart: if files
// shared locks, two of these writes could not both be inside pwritev.
TEST(FileWriteLock, WritesToDifferentFilesNeverWaitForEachOther) {
  constexpr int kFiles = 65;
  const fs::path dir = fs::temp_directory_path() / ("fd_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<UniqueFd> files;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back(::open((dir / std::to_string(i)).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600));
    ASSERT_TRUE(files.back().valid());
  }
  {
    std::lock_guard g(write_hold::mutex);
    for (auto& f : files) write_hold::fds.insert(f.get());
    write_hold::inside = 0;
    write_hold::released = false;
  }
  std::vector<std::thread> writers;
  std::vector<Result<void>> results(kFiles);
  for (int i = 0; i < kFiles; ++i)
    writers.emplace_back([&, i] {
      const std::vector<std::vector<std::uint8_t>> bufs{{static_cast<std::uint8_t>(i), 1, 2}, {3}};
      results[static_cast<std::size_t>(i)] = pwrite_buffers(files[static_cast<std::size_t>(i)].get(), bufs, 5);
    });
  bool all_inside;
  {
    std::unique_lock g(write_hold::mutex);
    // Only a guard against a hang: each write gets in at once or never.
    all_inside = write_hold::changed.wait_for(g, std::chrono::seconds(20), [] { return write_hold::inside == kFiles; });
    write_hold::released = true;
    write_hold::fds.clear();
    write_hold::changed.notify_all();
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(all_inside) << "writes inside pwritev at once: " << write_hold::inside;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[static_cast<std::size_t>(i)]);
    std::uint8_t back[9] = {};
    ASSERT_EQ(::pread(files[static_cast<std::size_t>(i)].get(), back, sizeof back, 0), 9);
    const std::uint8_t want[9] = {0, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 1, 2, 3};
    EXPECT_EQ(std::memcmp(back, want, sizeof back), 0);
  }
  files.clear();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace linkrill
