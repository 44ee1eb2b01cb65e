/*
 * Runs apply_update and check_update against a test release server, with the service bracket and
 * the restart replaced by lambdas that log to `calls`. The stop and restart entries also capture
 * the program file's content at that moment, so the tests can prove the order of download, stop,
 * install and restart from strings alone. The fixture's restart always fails, so apply_update
 * returns a text to compare.
 */
#include "server/updates.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "net/common/runtime.hpp"
#include "platform/updater/test_release_server.hpp"

namespace corbel_gui {
namespace {

namespace fs = std::filesystem;
using namespace linkrill::updater_testing;

struct RecordingShell : linkrill::platform::Shell {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard g(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void file_dialog(linkrill::platform::DialogRequest, linkrill::platform::DialogDone) override {}
  size_t count() {
    std::lock_guard g(mutex);
    return events.size();
  }
};

class ServerUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    fs::create_directories(server.dir() / "app");
    target = server.dir() / "app" / "corbel_gui";
    write_file(target, "old server");
    updates.settings = server.settings(target);
    // An empty list from a set function, so build_updater doesn't fall back to loading the
    // deployment configuration.
    updates.update_servers = [] { return std::vector<std::string>{}; };
    updates.restart_delay = std::chrono::milliseconds(1);
    updates.restart = [this]() -> linkrill::Result<void> {
      calls.push_back("restart:" + read_file(target));
      return linkrill::fail(linkrill::ErrorKind::Other, "stand-in restart");
    };
    // A stand-in for the service's maintenance bracket that records what
    // it saw: the events sent and the program file at the time of the stop.
    updates.maintenance.stop = [this](std::chrono::milliseconds budget) -> std::expected<bool, std::string> {
      // With the default budget and three progress events sent, this logs "stop:15000:3:old
      // server".
      calls.push_back("stop:" + std::to_string(budget.count()) + ":" + std::to_string(shell.count()) + ":" +
                      read_file(target));
      if (stop_refuses) return std::unexpected(std::string("服务正在过渡中，请稍后重试"));
      return true;
    };
    updates.maintenance.finish = [this](bool was_running, std::expected<void, std::string> result) {
      calls.push_back("finish:" + std::string(was_running ? "running:" : "stopped:") +
                      (result ? std::string("ok") : result.error()));
      // Hands the result back unchanged, so the failure text apply_update passes in is also the
      // one it returns.
      return result;
    };
  }

  std::string apply() {
    auto r = runtime.block_on(apply_update(updates, shell));
    return r ? "resolved" : r.error();
  }

  linkrill::Runtime runtime{2};
  ReleaseServer server;
  fs::path target;
  ServerUpdates updates;
  RecordingShell shell;
  std::vector<std::string> calls;
  bool stop_refuses = false;
  std::string package = std::string(150000, 's');
};

TEST_F(ServerUpdate, StopsTheServiceOnlyAfterAVerifiedDownloadThenInstallsAndRestarts) {
  server.publish("latest.json", "pkg", package);
  EXPECT_EQ(apply(), "更新已安装，但重启失败: stand-in restart");
  auto n = shell.count();
  ASSERT_GE(n, 2u);
  // Every progress event came before the stop, with the program unchanged.
  ASSERT_EQ(calls.size(), 2u);
  // The count at the stop is n - 1 because only update-installed is sent after it.
  EXPECT_EQ(calls[0], "stop:15000:" + std::to_string(n - 1) + ":old server");
  // finish isn't called on the success path; the restart sees the new package in place.
  EXPECT_EQ(calls[1], "restart:" + package);
  // Taken after count(), which locks the same non-recursive mutex.
  std::lock_guard g(shell.mutex);
  for (size_t i = 0; i + 1 < n; ++i) {
    EXPECT_EQ(shell.events[i].first, "update-progress");
    EXPECT_EQ(shell.events[i].second.at("total"), package.size());
  }
  EXPECT_EQ(shell.events[n - 2].second.at("downloaded"), package.size());
  EXPECT_EQ(shell.events[n - 1].first, "update-installed");
}

TEST_F(ServerUpdate, FailuresBeforeAndAfterTheStop) {
  // Nothing newer, an unreachable endpoint, a bad package: no stop.
  server.publish("latest.json", "pkg", package, "3.0.6");
  EXPECT_EQ(apply(), "已是最新版本");
  updates.update_servers = [] { return std::vector<std::string>{"https://127.0.0.1:1/server/latest.json"}; };
  EXPECT_TRUE(apply().starts_with("检查更新失败: "));
  auto check = runtime.block_on(check_update(updates));
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().starts_with("检查更新失败: ")) << check.error();
  updates.update_servers = [] { return std::vector<std::string>{}; };
  server.publish("latest.json", "pkg", package);
  // One byte more than the published package, so the download is rejected before the stop.
  server.serve("pkg", package + "!");
  EXPECT_TRUE(apply().starts_with("下载或校验更新包失败: "));
  EXPECT_TRUE(calls.empty());

  // The service refuses to stop: nothing installed, nothing left behind.
  server.serve("pkg", package);
  stop_refuses = true;
  EXPECT_EQ(apply(), "服务正在过渡中，请稍后重试");
  EXPECT_EQ(read_file(target), "old server");
  // Only the stop is logged: a refused stop returns before install() and without calling finish.
  ASSERT_EQ(calls.size(), 1u);

  // The installation fails: the bracket puts the service back.
  stop_refuses = false;
  // Drops the refused stop's entry, so that index 1 below is the finish.
  calls.clear();
  fs::remove(target);
  // A non-empty directory at the target path can't be replaced by a file, which makes install()
  // fail after the stop has succeeded.
  fs::create_directories(target / "in-the-way");
  auto failed = apply();
  EXPECT_TRUE(failed.starts_with("更新安装失败: ")) << failed;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "finish:running:" + failed);
  size_t n = 0;
  // The one entry left is the directory made above.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(server.dir() / "app")) ++n;
  EXPECT_EQ(n, 1u) << "the downloaded package is dropped";
}

}  // namespace
}  // namespace corbel_gui
