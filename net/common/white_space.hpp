// Unicode white space: the one rule the readers of texts (settings,
// fingerprints typed or pasted by a person) share.
#pragma once

#include <string_view>

namespace linkrill {

bool is_unicode_white_space(char32_t c);

// Leading and trailing Unicode white space removed; bytes that are not
// UTF-8 are never trimmed around.
std::string_view trim_white_space(std::string_view text);

}  // namespace linkrill
