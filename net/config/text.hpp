// Small text rules of the configuration reader.
#pragma once

#include <string>
#include <string_view>

#include "net/common/utf8.hpp"

namespace linkrill::config {

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);
using linkrill::is_utf8;

}  // namespace linkrill::config
