/*
 * Builds an updater from the app's settings and the configured servers, then uses it either to
 * look for a release or to download, install and restart into one. Checking and applying each
 * build their own updater, so applying repeats the check rather than relying on an earlier answer.
 * App is held by reference or pointer across suspensions and must outlive every task started here.
 */
#include "manager/updates.hpp"

#include <nlohmann/json.hpp>

#include "net/common/runtime.hpp"
#include "net/config/config.hpp"

namespace ferrant_gui {

using linkrill::platform::Answer;

namespace {

// The configured update servers, read on the pool: the network thread
// never waits on a disk.
linkrill::Task<std::vector<std::string>> update_servers(const App& app) {
  const App* a = &app;
  co_return co_await linkrill::spawn_blocking([a] {
    return a->updates.update_servers ? a->updates.update_servers()
                                     : linkrill::config::load_config_with_fallback().update_servers;
  });
}

}  // namespace

linkrill::Task<updater::Outcome<updater::Updater>> build_updater(const App& app) {
  const std::vector<std::string> servers = co_await update_servers(app);
  co_return updater::build_updater(app.updates.settings, servers);
}

linkrill::Task<updater::Outcome<std::optional<updater::UpdateNotes>>> check_update(const App& app) {
  auto building = build_updater(app);
  auto built = co_await std::move(building);
  // The callback moves the updater out, so it can hand it over only once. `built` stays in this
  // frame, which is suspended until the check is done.
  co_return co_await updater::check_for_update([&built] { return std::move(built); });
}

// The new program is put in place on the pool, as the settings are read.
linkrill::Task<void> apply_update(App& app, linkrill::platform::Shell& shell, linkrill::platform::Responder respond) {
  auto building = build_updater(app);
  auto built = co_await std::move(building);
  // Each failing step answers and ends the coroutine, so `respond` is called at most once.
  if (!built) co_return respond(Answer::failure(built.error()));
  auto release = co_await built->check();
  if (!release) co_return respond(Answer::failure("检查更新失败: " + release.error().message()));
  // The Result succeeded but its optional is empty: there is no newer release to apply.
  if (!*release) co_return respond(Answer::failure("已是最新版本"));
  auto staged = co_await built->download(**release, [&shell](uint64_t downloaded, std::optional<uint64_t> total) {
    shell.emit("update-progress", updater::progress_json(downloaded, total));
  });
  if (!staged) co_return respond(Answer::failure("更新安装失败: " + staged.error().message()));
  // install() consumes the package on a pool thread. The pointer stays valid because `staged`
  // lives in this frame until the await returns.
  auto* package = &*staged;
  auto installed = co_await linkrill::spawn_blocking([package] { return std::move(*package).install(); });
  if (!installed) co_return respond(Answer::failure("更新安装失败: " + installed.error().message()));
  // Emitted before the delay, so the page has that long to react before the restart.
  shell.emit("update-installed", nullptr);
  (void)co_await linkrill::sleep_for(app.updates.restart_delay);
  auto restarted = app.updates.restart ? app.updates.restart() : updater::restart_program();
  // Only a failed restart comes back here; the new program is in place.
  if (!restarted) respond(Answer::failure("更新已安装，但重启失败: " + restarted.error().message()));
}

void setup_update_notifier(App& app, linkrill::platform::Shell& shell, updater::NotifierTimings timings) {
  updater::spawn_update_notifier(app.executor, shell, [&app] { return check_update(app); }, timings);
}

}  // namespace ferrant_gui
