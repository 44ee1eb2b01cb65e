/*
 * Compares the digests with fixed values and with the b3sum and xxhsum command-line tools, then
 * checks incremental hashing against the one-shot calls, and hex and random bytes on their own.
 * The tool tests write each input to a file in a directory of their own, run the tool on it and
 * parse its output, so both tools must be installed for them to pass. The inputs are pseudo-random
 * but the same on each run.
 */
#include "net/common/hash.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace linkrill {
namespace {

namespace fs = std::filesystem;

// Runs `command` and returns its standard output.
std::string run_text(const std::string& command) {
  // A command that cannot be started yields empty text, and the exit status is not looked at, so
  // callers check the length of the output first.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class HashAgainstTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("linkrill-hash-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites the same file, so a path returned earlier then names the new data.
  fs::path write(const std::vector<uint8_t>& data) {
    fs::path p = dir_ / "input.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }

  fs::path dir_;
};

std::vector<uint8_t> pseudo_random(std::size_t n) {
  // Seeding with the length makes the bytes repeatable, so a failure at some length can be
  // reproduced from the length alone.
  std::mt19937 gen(static_cast<uint32_t>(n));
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  return data;
}

// Lengths on both sides of the 64-byte block, the 1 KiB chunk and the
// several-chunk widths of the SIMD paths.
const std::size_t kLengths[] = {0,    1,    63,   64,   65,        1023,          1024,       1025,
                                2048, 2049, 4097, 8193, 16 * 1024 + 1, 64 * 1024 + 3, 1 << 20};

TEST(Blake3, PublishedVectors) {
  EXPECT_EQ(to_hex(blake3_256(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3_256(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST_F(HashAgainstTools, Blake3MatchesB3sum) {
  for (std::size_t n : kLengths) {
    auto data = pseudo_random(n);
    fs::path p = write(data);
    std::string expected = run_text("b3sum --no-names '" + p.string() + "'");
    // 64 hex digits and a newline; a missing tool leaves the output empty and stops the test here.
    ASSERT_EQ(expected.size(), 65u) << "b3sum gave: " << expected;
    EXPECT_EQ(to_hex(blake3_256(data)), expected.substr(0, 64)) << "length " << n;
  }
}

TEST_F(HashAgainstTools, Xxh3MatchesXxhsum) {
  for (std::size_t n : kLengths) {
    auto data = pseudo_random(n);
    fs::path p = write(data);
    // xxhsum -H3 prints "XXH3 (stdin) = <16 hex digits>".
    std::string line = run_text("xxhsum -H3 < '" + p.string() + "'");
    const std::string prefix = "XXH3 (stdin) = ";
    // 16 digits and a newline follow the prefix.
    ASSERT_EQ(line.size(), prefix.size() + 17) << "xxhsum gave: " << line;
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    uint64_t got = xxh3_64(data);
    std::array<uint8_t, 8> be;
    // The tool prints the most significant byte first, so byte 0 is taken with a shift of 56 and
    // byte 7 with a shift of 0, whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(got >> (56 - 8 * i));
    EXPECT_EQ(to_hex(be), line.substr(prefix.size(), 16)) << "length " << n;
  }
}

TEST(Hashers, IncrementalEqualsOneShotAtOddSplits) {
  auto data = pseudo_random(70000);
  std::span<const uint8_t> all(data);
  // Three pieces are fed first and the remainder after them. The sizes fall on and beside the
  // block and chunk edges, and {0, 0, 0} checks that empty updates change nothing. The largest
  // sum, 65,537, stays below the 70,000 bytes of data.
  const std::size_t splits[][3] = {{0, 0, 0}, {1, 1, 1}, {63, 64, 65}, {1023, 1, 1025}, {7, 4096, 3}, {65535, 1, 1}};
  for (const auto& sizes : splits) {
    Blake3Hasher b;
    Xxh3Hasher x;
    std::size_t at = 0;
    for (std::size_t s : sizes) {
      b.update(all.subspan(at, s));
      x.update(all.subspan(at, s));
      at += s;
    }
    b.update(all.subspan(at));
    x.update(all.subspan(at));
    EXPECT_EQ(b.finalize(), blake3_256(data)) << sizes[0];
    EXPECT_EQ(x.finalize(), xxh3_64(data)) << sizes[0];
  }
}

TEST(Hashers, CopyAndResetKeepStatesApart) {
  Blake3Hasher b;
  Xxh3Hasher x;
  b.update(std::string_view("ab"));
  x.update(std::string_view("ab"));
  // The hashers hold their state by value, so a copy can go on to "abc" while the original still
  // stands at "ab".
  Blake3Hasher b2 = b;
  Xxh3Hasher x2 = x;
  b2.update(std::string_view("c"));
  x2.update(std::string_view("c"));
  EXPECT_EQ(b2.finalize(), blake3_256(std::string_view("abc")));
  EXPECT_EQ(x2.finalize(), xxh3_64(std::string_view("abc")));
  EXPECT_EQ(b.finalize(), blake3_256(std::string_view("ab")));
  EXPECT_EQ(x.finalize(), xxh3_64(std::string_view("ab")));
  b.reset();
  x.reset();
  EXPECT_EQ(b.finalize(), blake3_256(std::string_view()));
  EXPECT_EQ(x.finalize(), xxh3_64(std::string_view()));
}

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff"), bytes);
  EXPECT_EQ(from_hex("000FA5FF"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
  // The first two have an odd length. The others have an even length but hold a character that is
  // no hex digit, among them the sign, blank and 0x prefix that number parsers often accept.
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "+0", "0x00"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
}

TEST(SecureRandom, FillsAndDiffers) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
  EXPECT_NE(a, b);
  std::vector<uint8_t> empty;
  EXPECT_TRUE(secure_random(empty).has_value());
}

}  // namespace
}  // namespace linkrill
