/*
 * Parses the head of an HTTP/1.x message, response or request, from a buffer that may still be
 * incomplete. Both public head parsers go through parse_head, which finds the empty line, applies
 * the limits, reads the start line and collects the fields with lower-cased names. An empty
 * optional asks the caller for more bytes, whereas an error is final. No state is kept between
 * calls, so the caller passes the whole buffer again each time. The body length is parsed
 * separately from the text of its field.
 */
#include "net/https_control_client/http_message.hpp"

#include <algorithm>
#include <charconv>

namespace linkrill::https_control_client {

namespace {

// Characters allowed in field names and methods. Blanks are not among them, so a space before the
// colon makes a field invalid. The unsigned parameter matters, as isalnum is undefined for
// negative values.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up pass, while control characters other than tab do not. This is also what
// refuses a lone CR or LF within a field value.
bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<int> parse_version(std::string_view v) {
  if (v == "HTTP/1.1") return 1;
  if (v == "HTTP/1.0") return 0;
  return fail(ErrorKind::InvalidData, std::string(kTextBadStartLine));
}

enum class Kind { Response, Request };

// In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the code is the three characters from 9. The
// reason may contain spaces, be empty or be missing along with its space.
Result<void> parse_start_line(std::string_view line, Kind kind, HttpHead& head) {
  auto bad = [] { return fail(ErrorKind::InvalidData, std::string(kTextBadStartLine)); };
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return bad();
  const auto sp2 = line.find(' ', sp1 + 1);
  if (kind == Kind::Response) {
    LR_TRY_ASSIGN(head.minor_version, parse_version(line.substr(0, sp1)));
    auto code = line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad();
    // The digits were checked above, so the result lies between 0 and 999. A code such as 099
    // gives 99 and is refused next.
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (head.status < 100) return bad();
    if (sp2 != std::string_view::npos) {
      auto reason = line.substr(sp2 + 1);
      if (!std::all_of(reason.begin(), reason.end(), [](unsigned char c) { return is_field_byte(c); })) return bad();
      head.reason = std::string(reason);
    }
    return {};
  }
  // A request line needs exactly two spaces. A third one would leave it unclear where the target
  // ends.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad();
  auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](unsigned char c) { return is_tchar(c); }))
    return bad();
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
    return bad();
  LR_TRY_ASSIGN(head.minor_version, parse_version(line.substr(sp2 + 1)));
  head.method = std::string(method);
  head.target = std::string(target);
  return {};
}

// Returns a head, an empty optional when the empty line has not arrived, or an error. The stored
// length includes the empty line, so the body starts at that offset.
Result<std::optional<HttpHead>> parse_head(std::string_view buffer, Kind kind, const HttpLimits& limits) {
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The empty line may still come only while the head fits its bound.
    if (buffer.size() >= limits.max_head_bytes) return fail(ErrorKind::InvalidData, std::string(kTextHeadTooLarge));
    return std::optional<HttpHead>();
  }
  const std::size_t length = end + 4;
  // Needed besides the check above, since a large read can bring in the empty line beyond the
  // bound. A head of exactly max_head_bytes is accepted.
  if (length > limits.max_head_bytes) return fail(ErrorKind::InvalidData, std::string(kTextHeadTooLarge));

  HttpHead head;
  head.length = length;
  // Keeps the line break of the last line, so what remains is either empty or ends in CR LF. For
  // "HTTP/1.1 200 OK" and an empty line, end is 15, length is 19 and rest has 17 bytes.
  std::string_view rest = buffer.substr(0, end + 2);
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    const auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    auto line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    return line;
  };
  auto start = next_line();
  // Lines are split at CR LF pairs, so a lone CR or LF would otherwise remain inside the start
  // line.
  if (!start || start->find('\n') != std::string_view::npos || start->find('\r') != std::string_view::npos)
    return fail(ErrorKind::InvalidData, std::string(kTextBadStartLine));
  LR_TRY(parse_start_line(*start, kind, head));

  while (!rest.empty()) {
    // The dereference relies on rest ending in CR LF whenever it is not empty.
    auto line = *next_line();
    // Tested before the field is added, so with a limit of 16 the seventeenth field fails.
    if (head.fields.size() == limits.max_fields) return fail(ErrorKind::InvalidData, std::string(kTextTooManyFields));
    const auto colon = line.find(':');
    // Refuses an empty name and a line without a colon. A folded line that has a colon fails at
    // the name check below, because it begins with a blank.
    if (colon == 0 || colon == std::string_view::npos) return fail(ErrorKind::InvalidData, std::string(kTextBadField));
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_tchar(c); }))
      return fail(ErrorKind::InvalidData, std::string(kTextBadField));
    auto value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return is_field_byte(c); }))
      return fail(ErrorKind::InvalidData, std::string(kTextBadField));
    HttpField field;
    field.name.resize(name.size());
    // Names are stored in lower case because values() compares them exactly. Callers must
    // therefore ask for lower-case names.
    std::transform(name.begin(), name.end(), field.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    field.value = std::string(trim_blanks(value));
    head.fields.push_back(std::move(field));
  }
  return std::optional<HttpHead>(std::move(head));
}

}  // namespace

// Returns the values in the order received, with repeated fields as separate entries, so a caller
// can detect duplicates. The views point into this head and are valid only while it lives
// unchanged.
std::vector<std::string_view> HttpHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields)
    if (f.name == name) out.push_back(f.value);
  return out;
}

Result<std::optional<HttpHead>> parse_response_head(std::string_view buffer, const HttpLimits& limits) {
  return parse_head(buffer, Kind::Response, limits);
}

Result<std::optional<HttpHead>> parse_request_head(std::string_view buffer, const HttpLimits& limits) {
  return parse_head(buffer, Kind::Request, limits);
}

// Accepts plain decimal digits that fit in 64 bits. A sign, a blank or a list such as "5, 5" is an
// error, while leading zeros pass.
Result<std::uint64_t> parse_content_length(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }))
    return fail(ErrorKind::InvalidData, "content-length is not visible ASCII");
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Comparing ptr with the end catches text after the digits, as in "12a". On overflow from_chars
  // still moves past all digits, so a number that is merely too large reaches the next check and
  // gets its own message.
  if (value.empty() || ec == std::errc::invalid_argument || ptr != value.data() + value.size())
    return fail(ErrorKind::InvalidData, "invalid content-length: invalid digit found in string");
  if (ec == std::errc::result_out_of_range)
    return fail(ErrorKind::InvalidData, "invalid content-length: number too large to fit in target type");
  return n;
}

}  // namespace linkrill::https_control_client
