// Helpers shared by the files of this module only.
#pragma once

#include <string_view>

namespace linkrill::firewall_diagnostics::detail {

bool is_utf8(std::string_view text);

}  // namespace linkrill::firewall_diagnostics::detail
