// The manager's one shared state for the life of the process, and the
// application handle that every page command is given.
//
// Lock order: `connection`, then `standby_task`, then `attempt_cancel`
// whenever more than one is held; `transfers` is always taken alone. No lock
// is held across a wait. `generation` changes only under the `connection`
// lock, so a slot change and its generation change are seen together.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/common/async.hpp"
#include "net/common/error.hpp"
#include "platform/updater/updater.hpp"

namespace ferrant_gui {

inline constexpr std::string_view kIdentifier = "com.orvelle.ferrant";
inline constexpr std::string_view kProductName = "ferrant";
inline constexpr std::string_view kVersion = "3.0.6";
inline constexpr std::string_view kWindowTitle = "VANTREL 文件远程管理";

// One QUIC connection to a server, as the connection slot sees it.
class SlotConnection {
 public:
  virtual ~SlotConnection() = default;
  virtual std::string peer_fingerprint() const = 0;
  // Open while the transport reports no close reason.
  virtual bool is_open() const = 0;
  virtual void close(uint64_t code, std::string_view reason) = 0;
};

// The content of the connection slot.
struct ActiveConnection {
  std::shared_ptr<SlotConnection> primary;
  std::string remote;
  std::string mode;
  std::shared_ptr<SlotConnection> standby;

  // The primary is open, or a standby is present and open.
  bool alive() const;
  // Closes primary and standby with `code` and `reason`.
  void close(uint64_t code, std::string_view reason);
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using TransferMap = linkrill::Locked<std::map<uint64_t, CancelFlag>>;

struct AppState {
  std::shared_ptr<TransferMap> transfers = std::make_shared<TransferMap>();
  linkrill::Locked<std::optional<ActiveConnection>> connection;
  std::atomic<uint64_t> next_transfer_id{0};
  linkrill::Locked<std::optional<linkrill::OneShotSender<bool>>> attempt_cancel;
  linkrill::Locked<std::optional<linkrill::TaskHandle<void>>> standby_task;
  std::atomic<uint64_t> generation{0};
};

// A page command's outcome: a JSON value, or a failure text for the page.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The failure of a connect attempt cancelled by a newer connect or a
// disconnect.
inline constexpr std::string_view kAttemptCancelled = "连接尝试已取消";

// The connection status record sent to the page: {connected, remote,
// fingerprint, mode, generation}, in that order.
nlohmann::ordered_json status_snapshot(AppState& state);

// The self-updater's settings and what the update commands call out to.
struct UpdateHooks {
  // The build's manifest URL ("/client/latest.json") and release key.
  linkrill::platform::updater::UpdaterSettings settings =
      linkrill::platform::updater::configured_settings("ferrant_gui", "/client/latest.json", kVersion);
  // The deployment configuration's `update_servers` when unset.
  std::function<std::vector<std::string>()> update_servers;
  // restart_program when unset.
  std::function<linkrill::Result<void>()> restart;
  std::chrono::milliseconds restart_delay{1200};
};

// What a page command reaches besides its arguments.
struct App {
  AppState& state;
  linkrill::Executor executor;  // the runtime that spawned commands run on
  // Replaces the per-user application data folder (tests).
  std::optional<std::filesystem::path> data_dir_override;
  UpdateHooks updates;

  // <roaming application data>/com.orvelle.ferrant
  linkrill::Result<std::filesystem::path> data_dir() const;
};

}  // namespace ferrant_gui
