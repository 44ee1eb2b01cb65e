/*
 * Checks the UTF-8 reader with a table of texts: first_utf8_fault must give the row's index and
 * length, and is_utf8 must agree with whether a fault is expected. Direct calls of decode_utf8
 * then check the sequence length and the code point.
 */
#include <gtest/gtest.h>

#include "net/common/utf8.hpp"

namespace linkrill {
namespace {

TEST(Utf8, FirstFaultAndDecoding) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> index;
    // Counts the good bytes before the bad one: E4 B8 Z gives 2, since Z is refused in third
    // place, while a text that ends inside a sequence gives 0.
    std::size_t length;
  } cases[] = {
      {"ASCII and CJK", "ab\xE4\xB8\xAD\xF0\x9F\x98\x80", std::nullopt, 0},
      {"stray continuation", "a\x80", 1, 1},
      {"overlong two-byte lead", "\xC0\xAF", 0, 1},
      {"overlong three-byte", "x\xE0\x80\x80", 1, 1},
      {"surrogate", "\xED\xA0\x80", 0, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 1},
      {"lead beyond F4", "\xF5\x80\x80\x80", 0, 1},
      {"bad third byte", "\xE4\xB8Z", 0, 2},
      {"bad fourth byte", "\xF0\x9F\x98Z", 0, 3},
      {"cut short at the end", "ok\xE4\xB8", 2, 0},
  };
  for (const auto& c : cases) {
    auto fault = first_utf8_fault(c.text);
    EXPECT_EQ(is_utf8(c.text), !c.index) << c.what;
    ASSERT_EQ(fault.has_value(), c.index.has_value()) << c.what;
    if (fault) {
      EXPECT_EQ(fault->index, *c.index) << c.what;
      EXPECT_EQ(fault->length, c.length) << c.what;
    }
  }
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80", 0, cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(decode_utf8("a\xE4\xB8\xAD", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u4E2D');
  EXPECT_EQ(decode_utf8("\xE4\xB8", 0, cp), 0u);
}

}  // namespace
}  // namespace linkrill
