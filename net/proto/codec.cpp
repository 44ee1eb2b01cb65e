/*
 * Holds the non-template part of the codec: the text check shared by the sinks that can refuse,
 * and the Reader primitives on which the generic take() builds. Each get_ function pulls its bytes
 * through Reader::take, returns false on failure and leaves the reason in the reader's err, where
 * the first error stays. Callers therefore stop at the first false.
 */
#include "net/proto/codec.hpp"

#include "net/common/utf8.hpp"

namespace linkrill::proto::wire {

std::optional<std::string> utf8_error(std::string_view s) {
  auto fault = first_utf8_fault(s);
  if (!fault) return std::nullopt;
  // Length 0 marks a sequence cut off by the end of the text.
  if (fault->length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->index);
}

std::string invalid_variant_text(std::uint64_t index, std::uint32_t count) {
  return "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

static Error utf8_failure(ErrorKind kind, const std::string& detail) {
  return Error(kind, "string is not valid utf8: " + detail);
}

static bool text_ok_into(std::optional<Error>& err, std::string_view s) {
  if (auto bad = utf8_error(s)) {
    err = utf8_failure(ErrorKind::InvalidInput, *bad);
    return false;
  }
  return true;
}

bool Writer::text_ok(std::string_view s) { return text_ok_into(err, s); }
bool CheckedSizer::text_ok(std::string_view s) { return text_ok_into(err, s); }

const std::uint8_t* Reader::take(std::uint64_t n, bool for_text) {
  // The budget is tested before the input, so a count beyond both reports the size limit. It
  // shrinks only when bytes are handed out.
  if (limit_ && n > *limit_) {
    fail(Error(ErrorKind::InvalidData, std::string(kTextSizeLimit)));
    return nullptr;
  }
  if (n > remaining()) {
    fail(Error(ErrorKind::UnexpectedEof, std::string(for_text ? kTextShortText : kTextUnexpectedEnd)));
    return nullptr;
  }
  const std::uint8_t* p = in_.data() + pos_;
  // n is at most remaining() here, so the cast to size_t loses nothing.
  pos_ += static_cast<std::size_t>(n);
  if (limit_) *limit_ -= n;
  return p;
}

bool get_bool(Reader& r, bool& v) {
  std::uint8_t b = 0;
  if (!get_int(r, b)) return false;
  if (b > 1)
    return r.fail(Error(ErrorKind::InvalidData,
                        "invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b)));
  v = b == 1;
  return true;
}

bool get_tag(Reader& r, bool& present) {
  std::uint8_t b = 0;
  if (!get_int(r, b)) return false;
  if (b > 1) return r.fail(Error(ErrorKind::InvalidData, "tag for enum is not valid, found " + std::to_string(b)));
  present = b == 1;
  return true;
}

bool get_text(Reader& r, std::string& v) {
  std::uint64_t n = 0;
  if (!get_int(r, n)) return false;
  const std::uint8_t* p = r.take(n, true);
  // Null means failure even for n = 0: the count was read from the same input, so its data pointer
  // is not null.
  if (!p) return false;
  std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  // InvalidData for text that was read; the sinks use InvalidInput for the same fault.
  if (auto bad = utf8_error(s)) return r.fail(utf8_failure(ErrorKind::InvalidData, *bad));
  v.assign(s);
  return true;
}

bool get_bytes(Reader& r, std::vector<std::uint8_t>& v) {
  std::uint64_t n = 0;
  if (!get_int(r, n)) return false;
  // The bytes are all in memory already, so a count beyond them fails before
  // any reservation.
  const std::uint8_t* p = r.take(n);
  if (!p) return false;
  v.assign(p, p + n);
  return true;
}

bool get_index(Reader& r, std::uint32_t count, std::uint32_t& index) {
  if (!get_int(r, index)) return false;
  if (index >= count) return r.fail(Error(ErrorKind::InvalidData, invalid_variant_text(index, count)));
  return true;
}

}  // namespace linkrill::proto::wire
