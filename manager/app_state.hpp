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

#include "net/client/session.hpp"
#include "net/common/channels.hpp"
#include "net/common/error.hpp"
#include "net/common/sync.hpp"
#include "net/common/tasks.hpp"
#include "net/config/config.hpp"
#include "net/telemetry/telemetry.hpp"
#include "platform/updater/updater.hpp"

namespace linkrill::node {
class PeerNode;
}

namespace ferrant_gui {

inline constexpr std::string_view kIdentifier = "com.orvelle.ferrant";
inline constexpr std::string_view kProductName = "ferrant";
inline constexpr std::string_view kVersion = "3.0.6";
inline constexpr std::string_view kWindowTitle = "VANTREL 文件远程管理";

// The content of the connection slot: the connection every file command
// uses, an optional standby to the same server, and the node that made them.
struct ActiveConnection {
  linkrill::client::Session primary;
  // The primary's peer address as text.
  std::string remote;
  std::string mode;
  // Same peer fingerprint as the primary whenever present.
  std::optional<linkrill::client::Session> standby;
  // Lives while connected; its port mapping is stopped on teardown and the
  // standby is dialled through it.
  std::shared_ptr<linkrill::node::PeerNode> node;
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
  linkrill::telemetry::ConnectionTelemetry metrics = linkrill::telemetry::telemetry_new();
};

// A page command's outcome: a JSON value, or a failure text for the page.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The failure of a connect attempt cancelled by a newer connect or a
// disconnect.
inline constexpr std::string_view kAttemptCancelled = "连接尝试已取消";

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

// The times of the connection's life: the connect attempt, its calls and
// the standby keeper.
struct ConnectTiming;

// The deployment configuration a connect attempt reads, and its times.
struct ConnectHooks {
  // load_config_with_fallback when unset.
  std::function<linkrill::config::NetworkConfig()> load_config;
  std::shared_ptr<const ConnectTiming> timing;
  // Sees every node an attempt builds (tests wait for them to be gone).
  std::function<void(const std::shared_ptr<linkrill::node::PeerNode>&)> on_node;
  linkrill::config::NetworkConfig config() const;
};

// What a page command reaches besides its arguments.
struct App {
  AppState& state;
  linkrill::Executor executor;  // the runtime that spawned commands run on
  // Replaces the per-user application data folder (tests).
  std::optional<std::filesystem::path> data_dir_override;
  UpdateHooks updates;
  ConnectHooks connect;

  // <roaming application data>/com.orvelle.ferrant
  linkrill::Result<std::filesystem::path> data_dir() const;
};

}  // namespace ferrant_gui
