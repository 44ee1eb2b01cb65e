// Who may do what to a service: the allow entries of a descriptor in the
// form "D:(A;;<rights>;;;<trustee>)...", with the trustees SY and BA (root,
// the system and its administrator here) and IU (every local user).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager/service_manager.hpp"

namespace linkrill::service_manager {

enum class Trustee { System, Administrators, InteractiveUsers };

struct AllowEntry {
  Trustee trustee;
  uint32_t rights;
};

struct Security {
  std::string sddl;
  std::vector<AllowEntry> entries;
};

// kInvalidParameter for anything beyond allow entries of those trustees.
ScResult<Security> parse_security(std::string_view sddl);

// Full access for root; users may query, interrogate and read, not start or stop.
const Security& default_security();

// The rights `security` grants a caller running as `uid`.
uint32_t granted_rights(const Security& security, uid_t uid);

}  // namespace linkrill::service_manager
