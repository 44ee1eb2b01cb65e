#include "net/common/blake3_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <vector>

#include "net/common/fd.hpp"
#include "net/common/hash.hpp"

namespace linkrill {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> tree_input(std::size_t n) {
  std::mt19937 gen(static_cast<std::uint32_t>(n) ^ 0x9e3779b9u);
  std::vector<std::uint8_t> data(n);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  return data;
}

class Blake3TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("linkrill-blake3-tree-" + std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove(path_); }

  UniqueFd write(const std::vector<std::uint8_t>& data) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

  fs::path path_;
};

// Small segments and pieces make every join of the tree appear in small
// files: lengths on both sides of a piece, a segment and their multiples,
// with and without helper threads, from the start and from an odd offset.
TEST_F(Blake3TreeTest, EqualsOnePassForEveryShapeOfTree) {
  // The last shape's few segments grow with the file.
  const Blake3TreeShape shapes[] = {{.segment = 8192, .piece = 2048},
                                    {.segment = 2048, .piece = 1024},
                                    {.segment = 1024, .piece = 1024, .max_segments = 3}};
  const std::size_t lengths[] = {0,     1,     1023,  1024,  1025,          2048,          2049,
                                 8191,  8192,  8193,  16384, 16385,         3 * 8192 + 1000, 7 * 8192,
                                 65536, 65537, 100000, 9 * 8192 + 1};
  for (std::size_t n : lengths) {
    const auto data = tree_input(n + 5);
    UniqueFd fd = write(data);
    ASSERT_TRUE(fd.valid());
    for (const auto& shape : shapes)
      for (int helpers : {0, 3})
        for (std::uint64_t begin : {0, 5}) {
          const auto want = to_hex(blake3_256(std::span(data).subspan(begin, n + 5 - begin)));
          auto got = blake3_hex_of_range_on_threads(fd.get(), begin, n + 5, {}, helpers, shape);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(*got, want) << "length " << n << " segment " << shape.segment << " helpers " << helpers
                                << " from " << begin;
        }
  }
}

TEST_F(Blake3TreeTest, AShortFileAndAStopAreErrorsNotDigests) {
  const auto data = tree_input(50000);
  UniqueFd fd = write(data);
  const Blake3TreeShape shape{.segment = 4096, .piece = 1024};
  auto shorter = blake3_hex_of_range_on_threads(fd.get(), 0, 50001, {}, 3, shape);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind(), ErrorKind::UnexpectedEof);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = blake3_hex_of_range_on_threads(fd.get(), 0, 50000, stop.get_token(), 3, shape);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  // The helpers taken by the failed calls were given back.
  auto again = blake3_hex_of_range_on_threads(fd.get(), 0, 50000, {}, 3, shape);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, to_hex(blake3_256(data)));
}

// A file large enough for the threads, through the everyday call, against
// the command-line tool; then from a read position part-way in.
TEST_F(Blake3TreeTest, ALargeFileMatchesB3sumFromItsStartAndFromItsPosition) {
  const auto data = tree_input(kBlake3ThreadsFrom * 2 + 12345);
  UniqueFd fd = write(data);
  std::string tool;
  if (FILE* pipe = ::popen(("b3sum --no-names '" + path_.string() + "'").c_str(), "r")) {
    char buf[128];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) tool.append(buf, n);
    ::pclose(pipe);
  }
  ASSERT_EQ(tool.size(), 65u) << "b3sum gave: " << tool;
  auto whole = blake3_hex_of_fd(fd.get());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, tool.substr(0, 64));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(data.size()));
  ASSERT_EQ(::lseek(fd.get(), 777, SEEK_SET), 777);
  auto rest = blake3_hex_of_fd(fd.get());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, to_hex(blake3_256(std::span(data).subspan(777))));
}

}  // namespace
}  // namespace linkrill
