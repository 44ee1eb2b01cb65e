// A small strict reader of HTTP/1.1 message heads: the status or request
// line and the header fields, with a bound on the number of fields and on
// the size of the head. Bodies are framed by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::https_control_client {

inline constexpr std::string_view kTextHeadTooLarge = "HTTP message head too large";
inline constexpr std::string_view kTextTooManyFields = "too many HTTP header fields";
inline constexpr std::string_view kTextBadStartLine = "invalid HTTP start line";
inline constexpr std::string_view kTextBadField = "invalid HTTP header field";

struct HttpLimits {
  std::size_t max_fields = 16;
  std::size_t max_head_bytes = 16'384;
};

struct HttpField {
  std::string name;  // lower case
  std::string value;  // surrounding blanks removed
};

struct HttpHead {
  // A response: the version, status and reason. A request: the method,
  // target and version.
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  int minor_version = 1;
  std::vector<HttpField> fields;
  std::size_t length = 0;  // bytes of the head, its empty line included

  // The values of every field named `name` (lower case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
};

// The head at the start of `buffer`: none while its empty line has not
// arrived yet (and the buffer is still inside the size bound), else the head
// or the reason it is refused. Lines end in CRLF; folded lines, blanks before
// a colon and bytes that no field may hold are refused.
Result<std::optional<HttpHead>> parse_response_head(std::string_view buffer, const HttpLimits& limits = {});
Result<std::optional<HttpHead>> parse_request_head(std::string_view buffer, const HttpLimits& limits = {});

// A content-length value: visible ASCII (tab allowed) holding an unsigned
// decimal number.
Result<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace linkrill::https_control_client
