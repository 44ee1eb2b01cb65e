#include "net/common/utf8.hpp"

namespace linkrill {

namespace {

struct Step {
  std::size_t length = 0;   // of a well-formed sequence, else 0
  std::size_t good = 0;     // bytes read before the bad one
  bool cut_short = false;
};

// The second byte's range narrows where the lead alone would allow overlong
// forms, surrogates or values beyond U+10FFFF.
Step step(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    return {1, 0, false};
  }
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {0, k, true};
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, k, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {width, 0, false};
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) { return step(text, i, cp).length; }

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Step st = step(text, i, cp);
    if (st.length == 0) return Utf8Fault{i, st.cut_short ? 0 : st.good};
    i += st.length;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view text) { return !first_utf8_fault(text); }

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (std::size_t n = decode_utf8(text, i, cp)) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // The fault is here; a sequence cut off by the end is one part too.
    auto fault = first_utf8_fault(text.substr(i));
    i += (fault && fault->length != 0) ? fault->length : text.size() - i;
    out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace linkrill
