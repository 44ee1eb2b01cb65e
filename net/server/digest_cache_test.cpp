#include "net/server/digest_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/common/fd.hpp"
#include "net/server/test_support.hpp"

namespace linkrill::server {
namespace {

using testing::b3sum;
using testing::TempTree;

// Rewrites the file in place (same size) and sets its modification time to
// `mtime_s`, so that its stamp changes however coarse the clock is.
void rewrite(const std::string& path, const std::string& content, time_t mtime_s) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  const struct ::timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
}

Result<std::string> hash_path(DigestCache* cache, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  return cached_blake3_of_fd(cache, fd.get());
}

TEST(DigestCache, KeepsASettledFileUntilItsStampChanges) {
  TempTree t;
  const std::string path = t.file("f", std::string(300'000, 'a'));
  DigestCache cache(8, std::chrono::nanoseconds(0));
  auto first = hash_path(&cache, path);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, b3sum(path));
  EXPECT_EQ(cache.size(), 1u);
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(cache.find(stamp_of(st)), *first);

  // The same size with other bytes: the new stamp misses, and the file's
  // entry is replaced rather than added.
  rewrite(path, std::string(300'000, 'b'), 1'000'000);
  auto second = hash_path(&cache, path);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*second, b3sum(path));
  EXPECT_EQ(cache.size(), 1u);
  auto again = hash_path(&cache, path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *second);
}

TEST(DigestCache, NeverKeepsAFileThatChangedLately) {
  TempTree t;
  const std::string path = t.file("f", "fresh");
  DigestCache cache;  // the real settle age: the file was written just now
  auto h = hash_path(&cache, path);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, b3sum(path));
  EXPECT_EQ(cache.size(), 0u);

  const FileStamp s{1, 2, 3, 1'000, 1'000};
  FileStamp changed = s;
  changed.size = 4;
  DigestCache settled(8, std::chrono::seconds(1));
  EXPECT_TRUE(settled.keepable(s, s, 1'000 + 1'000'000'001));
  EXPECT_FALSE(settled.keepable(s, s, 1'000 + 999'999'999));  // too recent
  EXPECT_FALSE(settled.keepable(s, changed, 1'000 + 9'000'000'000));  // changed while read
}

TEST(DigestCache, DropsTheEntryUsedLongestAgo) {
  DigestCache cache(2, std::chrono::nanoseconds(0));
  const FileStamp a{1, 1, 1, 1, 1}, b{1, 2, 1, 1, 1}, c{1, 3, 1, 1, 1};
  cache.store(a, "a");
  cache.store(b, "b");
  EXPECT_EQ(cache.find(a), "a");  // a is now the more recent
  cache.store(c, "c");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(b), std::nullopt);
  EXPECT_EQ(cache.find(a), "a");
  EXPECT_EQ(cache.find(c), "c");
}

}  // namespace
}  // namespace linkrill::server
