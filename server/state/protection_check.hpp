// The verification step of the data-folder rules, on its own so that a rule
// that the hardening itself would repair can be shown to be caught.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "net/common/error.hpp"

namespace corbel_gui::protection {

// `fd` (an open file or folder, shown as `shown`) is owned by root:root, has
// no POSIX ACL (no default ACL either) and exactly the permission bits `mode`.
linkrill::Result<void> verify_item(int fd, const std::filesystem::path& shown, mode_t mode);

}  // namespace corbel_gui::protection
