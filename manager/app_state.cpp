/*
 * Resolves the application's data folder: the override is returned unchanged, otherwise the
 * identifier is appended to the roaming folder, whose failure is passed on.
 */
#include "manager/app_state.hpp"

#include <nlohmann/json.hpp>

#include "net/common/paths.hpp"

namespace ferrant_gui {

linkrill::Result<std::filesystem::path> App::data_dir() const {
  if (data_dir_override) return *data_dir_override;
  auto roaming = linkrill::roaming_app_data();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / std::string(kIdentifier);
}

}  // namespace ferrant_gui
