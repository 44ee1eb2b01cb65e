// The file server's own version: reported in its status record, compared by
// the updater and recorded beside the installed program.
#pragma once

#include <string_view>

namespace corbel_gui {

inline constexpr std::string_view kProgramVersion = "3.0.6";

}  // namespace corbel_gui
