#include "net/common/blake3_tree.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "net/common/fd.hpp"
#include "net/common/hash.hpp"

// The compression primitives of the BLAKE3 sources built beside us (their
// internal header is C only): one block, and many equal inputs at once on the
// widest SIMD path the CPU has.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

namespace linkrill {

namespace {

constexpr std::uint64_t kChunkLen = 1024;
constexpr std::size_t kBlockLen = 64;
constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

using Cv = std::array<std::uint8_t, 32>;

Cv bytes_of_words(const std::uint32_t w[8]) {
  Cv out{};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  return out;
}

// The left subtree's length of a node over `len` bytes (more than a chunk):
// the most whole chunks, a power of two, that leave something on the right.
std::uint64_t left_len(std::uint64_t len) { return std::bit_floor((len - 1) / kChunkLen) * kChunkLen; }

bool whole_subtree(std::uint64_t len) { return len % kChunkLen == 0 && std::has_single_bit(len / kChunkLen); }

Cv chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter, std::uint8_t root) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  const std::size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t at = b * kBlockLen;
    const std::size_t n = std::min(kBlockLen, len - at);
    std::uint8_t block[kBlockLen] = {};
    if (n > 0) std::memcpy(block, data + at, n);
    std::uint8_t flags = b == 0 ? kChunkStart : 0;
    if (b + 1 == blocks) flags |= kChunkEnd | root;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  return bytes_of_words(cv);
}

Cv parent_cv(const Cv& left, const Cv& right, std::uint8_t root) {
  std::uint8_t block[kBlockLen];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  blake3_compress_in_place(cv, block, kBlockLen, 0, kParent | root);
  return bytes_of_words(cv);
}

// One thread's buffers: a piece of the file and two rows of chaining values.
struct Scratch {
  explicit Scratch(std::size_t piece)
      : data(piece), row(piece / kChunkLen * 32), next(piece / kChunkLen * 16 + 32), inputs(piece / kChunkLen) {}
  std::vector<std::uint8_t> data, row, next;
  std::vector<const std::uint8_t*> inputs;
};

// A subtree of `n` whole chunks, n a power of two: all chunks side by side,
// then each level of parents side by side.
Cv whole_subtree_cv(const std::uint8_t* data, std::size_t n, std::uint64_t counter, Scratch& s) {
  for (std::size_t i = 0; i < n; ++i) s.inputs[i] = data + i * kChunkLen;
  blake3_hash_many(s.inputs.data(), n, kChunkLen / kBlockLen, kIv, counter, true, 0, kChunkStart, kChunkEnd,
                   s.row.data());
  while (n > 1) {
    n /= 2;
    for (std::size_t i = 0; i < n; ++i) s.inputs[i] = s.row.data() + i * kBlockLen;
    blake3_hash_many(s.inputs.data(), n, 1, kIv, 0, false, kParent, 0, 0, s.next.data());
    std::memcpy(s.row.data(), s.next.data(), n * 32);
  }
  Cv out{};
  std::memcpy(out.data(), s.row.data(), 32);
  return out;
}

// The node over data[0, len) whose first chunk is number `counter`.
Cv node_cv(const std::uint8_t* data, std::uint64_t len, std::uint64_t counter, std::uint8_t root, Scratch& s) {
  if (len <= kChunkLen) return chunk_cv(data, static_cast<std::size_t>(len), counter, root);
  if (root == 0 && whole_subtree(len))
    return whole_subtree_cv(data, static_cast<std::size_t>(len / kChunkLen), counter, s);
  const std::uint64_t l = left_len(len);
  const Cv a = node_cv(data, l, counter, 0, s);
  const Cv b = node_cv(data + l, len - l, counter + l / kChunkLen, 0, s);
  return parent_cv(a, b, root);
}

struct FileRange {
  int fd;
  std::uint64_t begin;
  std::size_t piece;
  std::stop_token stop;
};

// The node over bytes [at, at + len) of the range, read a piece at a time:
// past a piece, the split falls on a multiple of the piece, so every read is
// of whole aligned subtrees or the range's tail.
Result<Cv> range_cv(const FileRange& f, std::uint64_t at, std::uint64_t len, std::uint8_t root, Scratch& s) {
  if (f.stop.stop_requested()) return fail(ErrorKind::Cancelled, "cancelled");
  if (len <= f.piece) {
    LR_TRY(pread_exact(f.fd, s.data.data(), static_cast<std::size_t>(len), f.begin + at));
    return node_cv(s.data.data(), len, at / kChunkLen, root, s);
  }
  const std::uint64_t l = left_len(len);
  LR_TRY_ASSIGN(Cv a, range_cv(f, at, l, 0, s));
  LR_TRY_ASSIGN(Cv b, range_cv(f, at + l, len - l, 0, s));
  return parent_cv(a, b, root);
}

// Past a segment, the tree splits on multiples of the segment, so each node
// of a segment's length or less is one segment's value.
Cv join_segments(const std::vector<Cv>& segs, std::uint64_t segment, std::uint64_t at, std::uint64_t len,
                 std::uint8_t root) {
  if (len <= segment) return segs[static_cast<std::size_t>(at / segment)];
  const std::uint64_t l = left_len(len);
  return parent_cv(join_segments(segs, segment, at, l, 0), join_segments(segs, segment, at + l, len - l, 0), root);
}

// The cores this process may run on (a pinned or limited process has fewer
// than the machine), at most 16.
int hardware_share() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  return std::clamp(cores, 1, 16) - 1;
}

std::atomic<int>& spare_threads() {
  static std::atomic<int> spare{hardware_share()};
  return spare;
}

// Takes up to `want` threads from the process's share.
int take_spare(int want) {
  auto& spare = spare_threads();
  int have = spare.load();
  for (;;) {
    const int take = std::min(want, have);
    if (take <= 0) return 0;
    if (spare.compare_exchange_weak(have, have - take)) return take;
  }
}

}  // namespace

int blake3_spare_threads() { return hardware_share(); }

Result<std::string> blake3_hex_of_range_on_threads(int fd, std::uint64_t begin, std::uint64_t end,
                                                   std::stop_token stop, int helpers, const Blake3TreeShape& shape) {
  const std::uint64_t total = end > begin ? end - begin : 0;
  const FileRange f{fd, begin, shape.piece, std::move(stop)};
  if (total <= shape.segment) {
    Scratch s(shape.piece);
    LR_TRY_ASSIGN(Cv root, range_cv(f, 0, total, kRoot, s));
    return to_hex(root);
  }
  std::uint64_t segment = shape.segment;
  while ((total + segment - 1) / segment > std::max<std::uint64_t>(shape.max_segments, 2)) segment *= 2;
  const std::uint64_t count = (total + segment - 1) / segment;
  std::vector<Cv> segs(static_cast<std::size_t>(count));
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex first_mu;
  std::optional<Error> first;
  auto work = [&] {
    Scratch s(shape.piece);
    while (!failed.load()) {
      const std::uint64_t k = next.fetch_add(1);
      if (k >= count) return;
      const std::uint64_t at = k * segment;
      auto cv = range_cv(f, at, std::min(segment, total - at), 0, s);
      if (!cv) {
        std::lock_guard g(first_mu);
        if (!first) first = std::move(cv).error();
        failed = true;
        return;
      }
      segs[static_cast<std::size_t>(k)] = *cv;
    }
  };
  const int taken = take_spare(std::min<int>(helpers, static_cast<int>(std::min<std::uint64_t>(count - 1, 64))));
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(taken));
    // A thread the system refuses is work this one does itself.
    try {
      for (int i = 0; i < taken; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
  }
  spare_threads().fetch_add(taken);
  if (first) return fail(std::move(*first));
  return to_hex(join_segments(segs, segment, 0, total, kRoot));
}

}  // namespace linkrill
