// Single-thread throughput of BLAKE3-256 and XXH3-64 over one 1 GiB buffer.
// Prints `key: value` lines; the last one is the headline ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/common/hash.hpp"

// How many inputs the library's dispatcher hashes at once on this machine
// (16 with AVX-512, 8 with AVX2, 4 with SSE, 1 when only the portable code runs).
extern "C" std::size_t blake3_simd_degree(void);

namespace {

template <class Fn>
double best_seconds(int rounds, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = std::size_t{1} << 30;
  std::vector<uint8_t> buffer(kSize);
  // Non-zero, non-repeating content; touching every page keeps page faults out of the timings.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(buffer.data() + i, &x, 8);
  }

  volatile uint8_t sink = 0;
  double blake3 = best_seconds(3, [&] { sink = sink ^ linkrill::blake3_256(buffer)[0]; });
  double xxh3 = best_seconds(3, [&] { sink = sink ^ static_cast<uint8_t>(linkrill::xxh3_64(buffer)); });

  const double gb = static_cast<double>(kSize) / 1e9;
  std::printf("buffer_bytes: %zu\n", kSize);
  std::printf("threads: 1\n");
  std::printf("blake3_simd_degree: %zu\n", blake3_simd_degree());
  std::printf("blake3_gbps: %.2f\n", gb / blake3);
  std::printf("xxh3_gbps: %.2f\n", gb / xxh3);
  std::printf("blake3_vs_xxh3_ratio: %.2f\n", xxh3 / blake3);
  return 0;
}
