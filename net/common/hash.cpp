/*
 * Computes BLAKE3 and XXH3 digests in one call or piece by piece, converts bytes to and from hex,
 * draws random bytes from GnuTLS and digests what is left in an open file. Text overloads view
 * their bytes through bytes_of and share the byte versions. A file digest tries several threads
 * for a large regular file and otherwise, or when the file's length changed, reads to the end in
 * one loop.
 */
#include "net/common/hash.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/common/blake3_tree.hpp"
#include "net/common/fd.hpp"

#if defined(__x86_64__)
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

namespace linkrill {

namespace {
// On x86-64 the library's own dispatch picks the widest vector unit the
// processor has (AVX2 doubles the rate of the baseline build's SSE2).
#if defined(__x86_64__)
XXH64_hash_t xxh3_oneshot(const void* p, std::size_t n) { return XXH3_64bits_dispatch(p, n); }
void xxh3_update(XXH3_state_t* st, const void* p, std::size_t n) { XXH3_64bits_update_dispatch(st, p, n); }
#else
// Other targets call the plain entry points. An XXH3 value does not depend on the vector unit
// used, so digests made on different machines can be compared.
XXH64_hash_t xxh3_oneshot(const void* p, std::size_t n) { return XXH3_64bits(p, n); }
void xxh3_update(XXH3_state_t* st, const void* p, std::size_t n) { XXH3_64bits_update(st, p, n); }
#endif

// A view of the text's own memory, not a copy, so the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Blake3Digest blake3_256(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3_256(std::string_view data) { return blake3_256(bytes_of(data)); }

// The state has no initialiser of its own, so it must be set up here before the first update.
Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
}
void Blake3Hasher::update(std::string_view data) { update(bytes_of(data)); }

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void Blake3Hasher::reset() { blake3_hasher_reset(&state_); }

uint64_t xxh3_64(std::span<const uint8_t> data) { return xxh3_oneshot(data.data(), data.size()); }
uint64_t xxh3_64(std::string_view data) { return xxh3_64(bytes_of(data)); }

Xxh3Hasher::Xxh3Hasher() { XXH3_64bits_reset(&state_); }

void Xxh3Hasher::update(std::span<const uint8_t> data) {
  xxh3_update(&state_, data.data(), data.size());
}
void Xxh3Hasher::update(std::string_view data) { update(bytes_of(data)); }
uint64_t Xxh3Hasher::finalize() const { return XXH3_64bits_digest(&state_); }
void Xxh3Hasher::reset() { XXH3_64bits_reset(&state_); }

std::string to_hex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high half goes first: 0xa5 gives 'a' (10) and then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

namespace {

// The value 0 to 15 of one hex digit, or -1 for any other character; callers must test the sign
// before they combine digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Empty text gives an empty vector, which is distinct from the nullopt of a refusal. "a5" becomes
// 10 << 4 | 5 = 165.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<void> secure_random(std::span<uint8_t> out) {
  // An empty span may have no memory behind it, so it succeeds without a call to the generator.
  if (out.empty()) return {};
  int rc = gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size());
  if (rc < 0) return fail(ErrorKind::Other, std::string("secure random generator failed: ") + gnutls_strerror(rc));
  return {};
}

Result<std::string> blake3_hex_of_fd(int fd, std::stop_token stop) {
  // A large regular file is hashed on several threads; one that changes its
  // length meanwhile is read again in one pass to its end.
  struct ::stat st {};
  // Fails on a pipe or socket, and pos is then negative; such input skips the threaded path and is
  // read in the loop below.
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size - pos > static_cast<off_t>(kBlake3ThreadsFrom)) {
    const auto begin = static_cast<std::uint64_t>(pos);
    const auto end = static_cast<std::uint64_t>(st.st_size);
    auto hex = blake3_hex_of_range_on_threads(fd, begin, end, stop, blake3_spare_threads());
    // An early end means that the file shrank while it was read, and falls through to the single
    // pass; other errors are final.
    if (!hex && hex.error().kind() != ErrorKind::UnexpectedEof) return hex;
    // The threaded digest counts only if the length is still the one it was computed for. The seek
    // leaves the descriptor at the end, where the read loop would also leave it.
    if (hex && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == end &&
        ::lseek(fd, st.st_size, SEEK_SET) >= 0)
      return hex;
  }
  Blake3Hasher hasher;
  // No larger than the file needs (and a little to see its end in one
  // read): a small file's digest then fills no quarter megabyte.
  std::size_t room = 262'144;
  // With 10,000 bytes left the buffer is 10,001, with 100 left it is 4096, and a huge file keeps
  // 262,144. The size only picks the buffer: the loop reads until read returns 0, so a file that
  // grows is still read to its end.
  if (pos >= 0 && S_ISREG(st.st_mode) && st.st_size >= pos)
    room = static_cast<std::size_t>(std::clamp<off_t>(st.st_size - pos + 1, 4096, static_cast<off_t>(room)));
  std::vector<std::uint8_t> buf(room);
  for (;;) {
    // Tested before each read, including one repeated after EINTR; a read that is already blocked
    // is not cut short by the stop request.
    if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "cancelled");
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return to_hex(hasher.finalize());
}

Result<std::string> blake3_hex_of_file(const std::string& path, std::stop_token stop) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  return blake3_hex_of_fd(fd.get(), std::move(stop));
}

}  // namespace linkrill
