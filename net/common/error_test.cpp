/*
 * Checks that an error gains an outer text while keeping its kind and cause, and that errno values
 * map to kinds. sum_digits passes the failure of parse_digit through context and returns early, so
 * "12x" adds 1 and 2 and then fails on x.
 */
#include "net/common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace linkrill {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(ErrorKind::InvalidInput, "not a digit");
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    LR_TRY_ASSIGN(int d, context(parse_digit(c), "bad number"));
    total += d;
  }
  return total;
}

TEST(Error, ChainKeepsKindAndJoinsTexts) {
  auto r = sum_digits("12x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "bad number");
  EXPECT_EQ(r.error().message(), "bad number: not a digit");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "not a digit");
  EXPECT_EQ(*sum_digits("123"), 6);
}

TEST(Error, FromErrnoMapsKinds) {
  EXPECT_EQ(Error::from_errno(ENOENT, "open").kind(), ErrorKind::NotFound);
  EXPECT_EQ(Error::from_errno(EACCES).kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(Error::from_errno(ECONNREFUSED).kind(), ErrorKind::ConnectionRefused);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // wording after it open.
  EXPECT_EQ(Error::from_errno(ENOENT, "open x").message().rfind("open x: ", 0), 0u);
}

}  // namespace
}  // namespace linkrill
