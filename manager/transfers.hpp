// The transfer commands: the registry of running transfers with their
// cancel flags, single files and whole folders both ways, each as a task of
// its own that reports through "transfer-progress" events and ends with one
// final event after its id has left the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/app_state.hpp"
#include "net/client/session.hpp"
#include "net/common/task.hpp"
#include "platform/webview/shell.hpp"

namespace ferrant_gui {

inline constexpr std::string_view kTransferEvent = "transfer-progress";
inline constexpr std::string_view kLocalMissing = "本地文件不存在";
inline constexpr std::string_view kGenerationChanged = "连接已变化，请重新选择下载";
inline constexpr std::string_view kLocalExists = "本地已有同名文件（未覆盖）: {}";

// The payload of one "transfer-progress" event.
struct TransferProgress {
  uint64_t id = 0;
  std::string kind;  // "upload" or "download"
  std::string name;
  uint64_t done = 0;
  uint64_t total = 0;
  bool finished = false;
  std::optional<std::string> error;
  uint64_t file_idx = 0;
  uint64_t file_total = 0;
};
// {id, kind, name, done, total, finished, error (null or text), file_idx,
// file_total}.
nlohmann::json progress_json(const TransferProgress& p);

// Removes the id from the registry when it goes (also when the task that
// holds it is dropped unfinished).
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<TransferMap> map, uint64_t id) : map_(std::move(map)), id_(id) {}
  TransferGuard(TransferGuard&& o) noexcept : map_(std::exchange(o.map_, nullptr)), id_(o.id_) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  ~TransferGuard() { release(); }
  void release();

 private:
  std::shared_ptr<TransferMap> map_;
  uint64_t id_;
};

struct TransferRegistration {
  linkrill::client::TransferClient client;
  CancelFlag cancel;
  TransferGuard guard;
};

// The transfer's client (both sessions must name one peer) and a fresh
// cancel flag under `id`, replacing an entry of the same id.
std::expected<TransferRegistration, std::string> register_transfer(AppState& state, uint64_t id,
                                                                   linkrill::client::Session primary,
                                                                   std::optional<linkrill::client::Session> standby);

// true when a running transfer had the id and its flag is now set.
bool cancel_transfer(AppState& state, uint64_t id);

// The page commands; each answers its transfer's id once the transfer has started (the
// task runs on `app.executor` and emits through `shell`, which must outlive
// it), or the failure that kept it from starting. Local paths are looked at
// on the blocking pool.
linkrill::Task<CommandResult> upload_command(App& app, linkrill::platform::Shell& shell, std::string local,
                                             std::string remote);
// `overwrite` false refuses a target that exists already.
linkrill::Task<CommandResult> download_command(App& app, linkrill::platform::Shell& shell, std::string remote,
                                               std::string save_path, uint64_t expected_generation,
                                               bool overwrite = true);
CommandResult upload_dir_command(App& app, linkrill::platform::Shell& shell, const std::string& local_dir,
                                 const std::string& remote_dir);
// Local files of the same name are skipped (and listed) unless `overwrite`.
CommandResult download_dir_command(App& app, linkrill::platform::Shell& shell, const std::string& remote_dir,
                                   const std::string& save_dir, uint64_t expected_generation, bool overwrite = false);

}  // namespace ferrant_gui
