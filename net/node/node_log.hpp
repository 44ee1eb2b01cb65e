// The node module's logger, shared by its source files.
#pragma once

#include <memory>

#include "net/common/log.hpp"

namespace linkrill::node {

inline std::shared_ptr<spdlog::logger> logger() { return log::get("linkrill::node"); }

}  // namespace linkrill::node
