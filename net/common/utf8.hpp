// The one UTF-8 check of the library: well-formed sequences only (no
// overlong forms, no surrogates, nothing beyond U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace linkrill {

// Length of the well-formed sequence that starts at text[i] (i < size), its
// code point in `cp`; 0 when the sequence there is ill-formed or cut short.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);

// Where a text stops being UTF-8: the index of the first ill-formed
// sequence and how many of its bytes are good before the bad one (at least
// 1 counting the lead), or 0 when the text ends inside the sequence.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

bool is_utf8(std::string_view text);

// The text of bytes that should be UTF-8, each maximal ill-formed part
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace linkrill
