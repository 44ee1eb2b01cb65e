/*
 * Trims text by code point in one forward pass: decode_utf8 steps through it, the white-space test
 * sorts each code point, and the result is a view into the caller's bytes.
 */
#include "net/common/white_space.hpp"

#include <cstddef>

#include "net/common/utf8.hpp"

namespace linkrill {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last non-blank code point
  bool seen = false;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {  // not text: nothing to trim around it
      n = 1;
      // U+FFFD is not white space, so the bad byte counts as content and stops the trimming.
      cp = 0xFFFD;
    }
    if (!is_unicode_white_space(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace linkrill
