// Digests and randomness shared by every module: BLAKE3-256 (server numbers,
// file digests), XXH3-64 (fast chunk checks), lower-case hex, and secure
// random bytes for keys, nonces and transaction ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

#include <blake3.h>
#ifndef XXH_STATIC_LINKING_ONLY
#define XXH_STATIC_LINKING_ONLY  // exposes XXH3_state_t so a hasher can hold it by value
#endif
#include <xxhash.h>

namespace linkrill {

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3_256(std::span<const uint8_t> data);
Blake3Digest blake3_256(std::string_view data);

class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  // The digest of everything so far; more updates may follow.
  Blake3Digest finalize() const;
  void reset();

 private:
  blake3_hasher state_;
};

uint64_t xxh3_64(std::span<const uint8_t> data);
uint64_t xxh3_64(std::string_view data);

class Xxh3Hasher {
 public:
  Xxh3Hasher();
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  uint64_t finalize() const;
  void reset();

 private:
  XXH3_state_t state_;  // plain data, 64-byte aligned by its own declaration
};

std::string to_hex(std::span<const uint8_t> data);
// Accepts upper and lower case; an odd length or any other character is refused.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// 64 lower-case hex digits of the BLAKE3-256 digest of what is left to read
// from `fd` (a large regular file on several threads). A requested stop ends
// it between pieces with kind Cancelled.
Result<std::string> blake3_hex_of_fd(int fd, std::stop_token stop = {});
// The same for a local file, opened for reading and following links.
Result<std::string> blake3_hex_of_file(const std::string& path, std::stop_token stop = {});

// Bytes from the TLS library's key-grade generator.
Result<void> secure_random(std::span<uint8_t> out);

// The same for a fixed-size array; a generator failure cannot be handled by
// any caller, so it ends the process.
template <std::size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out{};
  if (!secure_random(out)) std::abort();
  return out;
}

}  // namespace linkrill
