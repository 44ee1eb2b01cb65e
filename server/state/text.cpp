/*
 * Trims Unicode white space from both ends of a text, and moves whole buffers to and from file
 * descriptors. Trimming decodes forwards from the front and backwards from the end. The file
 * helpers loop over raw system calls and turn errno into a Result error that names the path.
 */
#include "server/state/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corbel_gui {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed sequence that ends `s` and its code point, or 0
// when the text does not end in one.
std::size_t last_sequence_length(std::string_view s, char32_t& cp) {
  // A tail counts only when decoding from its start consumes it to the last byte. For text ending
  // in U+3000 (E3 80 80), the tails of one and two bytes start on a continuation byte, so n = 3
  // matches.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    if (linkrill::decode_utf8(s, s.size() - n, cp) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  char32_t c = 0;
  while (!text.empty()) {
    std::size_t n = linkrill::decode_utf8(text, 0, c);
    if (n == 0 || !is_unicode_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = last_sequence_length(text, c);
    if (n == 0 || !is_unicode_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

linkrill::Result<void> write_all_fd(int fd, std::string_view bytes, const std::filesystem::path& shown) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return linkrill::fail(linkrill::Error::from_errno(errno, shown.string()));
    if (n == 0) return linkrill::fail(linkrill::ErrorKind::WriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

linkrill::Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return linkrill::fail(linkrill::Error::from_errno(errno, path.string()));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return linkrill::fail(linkrill::Error::from_errno(err, path.string()));
    }
    if (n == 0) break;
    // Checked before the append, so `out` stays within the limit; exactly max_bytes passes. With a
    // limit of 20000, reads of 16384 and 3616 bytes succeed, while 16384 and 3617 fail.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return linkrill::fail(linkrill::ErrorKind::InvalidData,
                            path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corbel_gui
