// The punch module's logger, shared by its source files.
#pragma once

#include <memory>

#include "net/common/log.hpp"

namespace linkrill::punch {

inline std::shared_ptr<spdlog::logger> logger() { return log::get("linkrill::punch"); }

}  // namespace linkrill::punch
