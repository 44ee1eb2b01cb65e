/*
 * Trims by the shared white space rule and folds case for ASCII letters alone, leaving the bytes
 * of multi-byte UTF-8 characters as they are.
 */
#include "net/config/text.hpp"

#include "net/common/utf8.hpp"
#include "net/common/white_space.hpp"

#include <algorithm>

namespace linkrill::config {

std::string_view trim(std::string_view text) { return trim_white_space(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Comparing sizes first spares both copies.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace linkrill::config
