#include "manager/app_state.hpp"

#include <nlohmann/json.hpp>

#include "net/common/paths.hpp"

namespace ferrant_gui {

bool ActiveConnection::alive() const {
  return (primary && primary->is_open()) || (standby && standby->is_open());
}

void ActiveConnection::close(uint64_t code, std::string_view reason) {
  if (primary) primary->close(code, reason);
  if (standby) standby->close(code, reason);
}

nlohmann::ordered_json status_snapshot(AppState& state) {
  return state.connection.with([&](const std::optional<ActiveConnection>& slot) {
    // Kept in the record's key order.
    nlohmann::ordered_json s;
    s["connected"] = slot && slot->alive();
    s["remote"] = slot ? slot->remote : "";
    s["fingerprint"] = slot && slot->primary ? slot->primary->peer_fingerprint() : "";
    s["mode"] = slot ? slot->mode : "";
    s["generation"] = state.generation.load();
    return s;
  });
}

linkrill::Result<std::filesystem::path> App::data_dir() const {
  if (data_dir_override) return *data_dir_override;
  auto roaming = linkrill::roaming_app_data();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / std::string(kIdentifier);
}

}  // namespace ferrant_gui
