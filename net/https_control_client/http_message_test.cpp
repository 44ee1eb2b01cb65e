/*
 * Feeds literal HTTP/1.1 heads to the two head parsers and digit strings to the content-length
 * parser, and checks both the values read and the refusals. A head result has two layers: the
 * outer Result says whether the bytes are acceptable, the inner optional whether the head is
 * complete. Both must hold before a field is read.
 */
#include "net/https_control_client/http_message.hpp"

#include <gtest/gtest.h>

namespace linkrill::https_control_client {
namespace {

TEST(HttpMessage, ReadsAResponseHeadAndLeavesTheBody) {
  const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: application/p2p-control\r\ncontent-length:  5 \r\nX-A: 1\r\nx-a: 2\r\n\r\nhello";
  auto head = parse_response_head(text);
  ASSERT_TRUE(head && *head) << (head ? "" : head.error().message());
  EXPECT_EQ((*head)->status, 200);
  EXPECT_EQ((*head)->reason, "OK");
  // The length counts the final empty line, so cutting there yields exactly the body.
  EXPECT_EQ(text.substr((*head)->length), "hello");
  EXPECT_EQ((*head)->values("content-length"), std::vector<std::string_view>{"5"});
  // X-A and x-a fall under one lower-case name, and their values keep arrival order.
  EXPECT_EQ((*head)->values("x-a"), (std::vector<std::string_view>{"1", "2"}));
}

TEST(HttpMessage, WaitsForTheEmptyLine) {
  // The last part lacks only its final line feed.
  for (std::string_view part : {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nhost: x\r\n\r"}) {
    auto head = parse_response_head(part);
    ASSERT_TRUE(head) << part;
    EXPECT_FALSE(*head) << part;
  }
}

TEST(HttpMessage, RefusesMalformedHeads) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  const std::string fields16 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "f" + std::to_string(i) + ": v\r\n";
    return s;
  }();
  // The first head has 17 fields, one over the default. The third never ends, yet must be refused
  // once past 16,384 bytes instead of waiting for more.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n" + fields16 + "f16: v\r\n\r\n", kTextTooManyFields},
      {"HTTP/1.1 200 OK\r\nx: " + std::string(16'400, 'a') + "\r\n\r\n", kTextHeadTooLarge},
      {"HTTP/1.1 200 OK\r\nx: " + std::string(16'400, 'a'), kTextHeadTooLarge},  // no end in sight
      {"HTTP/2 200 OK\r\n\r\n", kTextBadStartLine},
      {"HTTP/1.1 20 OK\r\n\r\n", kTextBadStartLine},
      {"HTTP/1.1 2x0 OK\r\n\r\n", kTextBadStartLine},
      {"HTTP/1.1 200 OK\r\nbad name: v\r\n\r\n", kTextBadField},
      {"HTTP/1.1 200 OK\r\nname : v\r\n\r\n", kTextBadField},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", kTextBadField},
      {"HTTP/1.1 200 OK\r\nx: a\r\n folded\r\n\r\n", kTextBadField},
      {"HTTP/1.1 200 OK\r\nx: a\nb\r\n\r\n", kTextBadField},
      {"HTTP/1.1 200 OK\r\nx: a\x01\r\n\r\n", kTextBadField},
  };
  for (const auto& c : cases) {
    auto head = parse_response_head(c.text);
    ASSERT_FALSE(head) << c.text.substr(0, 60);
    EXPECT_EQ(head.error().message(), c.error) << c.text.substr(0, 60);
  }
  // Exactly 16 fields in exactly 16,384 bytes pass.
  std::string full = "HTTP/1.1 200 OK\r\n" + fields16;
  // The padding goes before the last CRLF, into the value of f15. The text has 17 + 118 = 135
  // bytes, so 16,247 letters bring it to 16,382, and the closing CRLF to 16,384.
  full.insert(full.size() - 2, std::string(16'384 - full.size() - 2, 'a'));
  full += "\r\n";
  ASSERT_EQ(full.size(), 16'384u);
  auto head = parse_response_head(full);
  ASSERT_TRUE(head && *head) << (head ? "" : head.error().message());
  EXPECT_EQ((*head)->fields.size(), 16u);
}

TEST(HttpMessage, ReadsARequestHead) {
  auto head = parse_request_head("POST /v1/control HTTP/1.1\r\nhost: 127.0.0.1:1\r\n\r\n");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->method, "POST");
  EXPECT_EQ((*head)->target, "/v1/control");
  // These lack a version, have an empty target between two blanks, and carry a fourth word.
  for (std::string_view bad : {"POST /v1/control\r\n\r\n", "POST  /v1 HTTP/1.1\r\n\r\n", "POST /v1 HTTP/1.1 x\r\n\r\n"})
    EXPECT_FALSE(parse_request_head(bad)) << bad;
}

TEST(HttpMessage, ContentLength) {
  EXPECT_EQ(*parse_content_length("65536"), 65'536u);
  EXPECT_EQ(*parse_content_length("0"), 0u);
  // The last value has 23 digits, beyond the 20 of the largest 64-bit number.
  for (std::string_view bad : {"", "-1", "+1", "1 2", "0x10", "1.0", "99999999999999999999999"})
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  EXPECT_EQ(parse_content_length("1\xc3\xa9").error().message(), "content-length is not visible ASCII");
}

}  // namespace
}  // namespace linkrill::https_control_client
