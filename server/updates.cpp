#include "server/updates.hpp"

#include <nlohmann/json.hpp>

#include "net/config/config.hpp"

namespace corbel_gui {

const ServerUpdates& server_updates() {
  static const ServerUpdates updates;
  return updates;
}

updater::Outcome<updater::Updater> build_updater(const ServerUpdates& updates) {
  auto servers =
      updates.update_servers ? updates.update_servers() : linkrill::config::load_config_with_fallback().update_servers;
  return updater::build_updater(updates.settings, servers);
}

linkrill::Task<updater::Outcome<std::optional<updater::UpdateNotes>>> check_update(const ServerUpdates& updates) {
  co_return co_await updater::check_for_update([&updates] { return build_updater(updates); });
}

linkrill::Task<updater::Outcome<void>> apply_update(const ServerUpdates& updates, linkrill::platform::Shell& shell) {
  auto built = build_updater(updates);
  if (!built) co_return std::unexpected(built.error());
  auto release = co_await built->check();
  if (!release) co_return std::unexpected("检查更新失败: " + release.error().message());
  if (!*release) co_return std::unexpected(std::string("已是最新版本"));
  // The package is complete and verified before the service is touched.
  auto staged = co_await built->download(**release, [&shell](uint64_t downloaded, std::optional<uint64_t> total) {
    shell.emit("update-progress", updater::progress_json(downloaded, total));
  });
  if (!staged) co_return std::unexpected("下载或校验更新包失败: " + staged.error().message());
  if (!updates.maintenance.stop || !updates.maintenance.finish)
    co_return std::unexpected(std::string("服务维护操作不可用"));
  auto was_running = updates.maintenance.stop(updates.maintenance_budget);
  if (!was_running) co_return std::unexpected(was_running.error());  // the staged package goes with it
  if (auto installed = std::move(*staged).install(); !installed) {
    auto failure = "更新安装失败: " + installed.error().message();
    auto done = updates.maintenance.finish(*was_running, std::unexpected(failure));
    // The bracket hands the failure back, joined with any restoration failure.
    co_return std::unexpected(done ? failure : done.error());
  }
  shell.emit("update-installed", nullptr);
  (void)co_await linkrill::sleep_for(updates.restart_delay);
  auto restarted = updates.restart ? updates.restart() : updater::restart_program();
  release_maintenance_lock();
  // Only a failed restart comes back; the new program is in place and the
  // window's next start restores the service from the restart marker.
  co_return std::unexpected("更新已安装，但重启失败: " + restarted.error().message());
}

void setup_update_notifier(linkrill::Executor executor, linkrill::platform::Shell& shell, const ServerUpdates& updates,
                           updater::NotifierTimings timings) {
  updater::spawn_update_notifier(std::move(executor), shell, [&updates] { return check_update(updates); }, timings);
}

}  // namespace corbel_gui
