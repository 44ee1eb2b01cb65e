// Short makers of this module's two common failures: a refused request and a
// reply that does not make sense.
#pragma once

#include <string>
#include <utility>

#include "net/common/error.hpp"

namespace linkrill::port_mapping {

inline auto refuse(std::string text) { return fail(ErrorKind::InvalidInput, std::move(text)); }
inline auto bad(std::string text) { return fail(ErrorKind::InvalidData, std::move(text)); }

}  // namespace linkrill::port_mapping
