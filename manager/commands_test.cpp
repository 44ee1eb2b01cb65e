#include "manager/commands.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "manager/devices.hpp"
#include "manager/test_support.hpp"
#include "manager/updates.hpp"
#include "net/common/runtime.hpp"
#include "platform/updater/test_release_server.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;
using linkrill::platform::Answer;
using linkrill::platform::DialogDone;
using linkrill::platform::DialogKind;
using linkrill::platform::DialogRequest;
using linkrill::platform::PageCall;

using testing::FakeShell;

// `app` refers to `state` and takes its executor from `runtime`, so these members must stay
// declared in this order.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = fs::path(LINKRILL_BINARY_DIR) / "commands_test" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Devices saved by an earlier run would upset the tests that count entries or expect the first
    // id to be 1.
    fs::remove_all(dir);
    app.data_dir_override = dir;
  }

  // Dispatches and waits for the answer; nullopt when not handled.
  std::optional<Answer> call(const std::string& command, const std::string& args_json) {
    // Blocks until the command has answered, so a test that must act while a command is still open
    // needs a second thread or has to dispatch by hand.
    auto pending = testing::start_call(app, shell, command, nlohmann::json::parse(args_json));
    if (!pending) return std::nullopt;
    return testing::await_answer(*pending);
  }

  AppState state;
  linkrill::Runtime runtime{2};
  App app{state, runtime.executor(), std::nullopt, {}, {}};
  FakeShell shell;
};

TEST_F(Commands, NamesAreComparedExactly) {
  // Ties the table to the number of commands stated in the header; adding a command means changing
  // both.
  ASSERT_EQ(command_names().size(), 25u);
  for (std::string_view name : command_names()) {
    std::string upper(name), first(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
    // For "list" these are "LIST", "List", "list " and " list". They differ from the real name
    // because names start with a lowercase letter.
    for (const auto& other : {upper, first, std::string(name) + " ", " " + std::string(name)}) {
      EXPECT_FALSE(call(other, "{}")) << other;
    }
  }
  EXPECT_FALSE(call("", "{}"));
}

TEST_F(Commands, IdArgumentsMustBeUnsignedIntegers) {
  // One stored device, id 1, so that a bad argument wrongly read as 1 would show up as a missing
  // device in the count below.
  ASSERT_TRUE(device_add(app, std::string(64, 'a'), ""));
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":"1"})", "must be an unsigned 64-bit integer"},
      {R"({"id":-1})", "must be an unsigned 64-bit integer"},
      {R"({"id":1.5})", "must be an unsigned 64-bit integer"},
      {R"({"id":18446744073709551616})", "must be an unsigned 64-bit integer"},
      {R"({"id":null})", "must be an unsigned 64-bit integer"},
      {R"({})", "is missing"},
      {R"({"ID":1})", "is missing"},
  };
  // The message must be the same for each command. 18446744073709551616 is 2^64, one more than
  // fits, and is parsed as a float; null counts as present with the wrong type, while "ID" doesn't
  // match "id" and so counts as missing.
  for (const auto& [args, why] : bad) {
    for (const char* command : {"device_remove", "cancel_transfer"}) {
      auto a = call(command, args);
      ASSERT_TRUE(a) << command;
      EXPECT_FALSE(a->ok) << command << args;
      EXPECT_EQ(a->body, std::string("command `") + command + "`: argument `id` " + why) << args;
    }
  }
  // Arguments of a spawned command are checked inside its task, and the failure must still reach
  // the page with the same wording.
  auto spawned = call("connect_device", R"({"deviceId":"1"})");
  EXPECT_EQ(spawned->body, "command `connect_device`: argument `deviceId` must be an unsigned 64-bit integer");
  auto text = call("device_update_note", R"({"id":1,"note":5})");
  EXPECT_EQ(text->body, "command `device_update_note`: argument `note` must be a string");
  auto flag = call("remove", R"({"path":"/a","recursive":"yes"})");
  EXPECT_EQ(flag->body, "command `remove`: argument `recursive` must be a boolean");
  // Nothing was removed by any of them; the largest id works.
  EXPECT_EQ(load_devices(app).size(), 1u);
  EXPECT_TRUE(call("device_remove", R"({"id":1})")->ok);
  // The largest 64-bit value gets through the argument check, so the failure is the device
  // lookup's own and not one about the type.
  EXPECT_EQ(call("device_remove", R"({"id":18446744073709551615})")->body, kNoSuchDevice);
}

TEST_F(Commands, AnswersAreJsonOrPlainText) {
  auto status = call("connection_status", "{}");
  EXPECT_TRUE(status->ok);
  // Compared as text, so this also fixes the key order and the values reported before any
  // connection is made.
  EXPECT_EQ(status->body, R"({"connected":false,"remote":"","fingerprint":"","mode":"","generation":0})");
  // Sent with surrounding spaces and capitals, stored trimmed and in lowercase: 64 times "F" comes
  // back as 64 times "f".
  auto added = call("device_add", R"({"fingerprint":"  )" + std::string(64, 'F') + R"( ","note":"x"})");
  ASSERT_TRUE(added->ok) << added->body;
  auto list = nlohmann::json::parse(added->body);
  EXPECT_EQ(list[0]["fingerprint"], std::string(64, 'f'));
  auto refused = call("device_add", R"({"fingerprint":"g","note":""})");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->body, kBadFingerprint);
  auto pending = call("list", R"({"path":"/"})");
  EXPECT_FALSE(pending->ok);
  // Failure text is sent bare, without the quotes a JSON string would have.
  EXPECT_EQ(pending->body, "未连接服务器");
}

TEST_F(Commands, OpenDialogDoesNotHoldUpInlineCommands) {
  // The responder gets copied on its way to the dialog callback, and a promise cannot be copied,
  // so the copies share one.
  auto dialog = std::make_shared<std::promise<Answer>>();
  auto answered = dialog->get_future();
  // Built by hand because `call` would wait for an answer that comes only once the dialog is
  // closed.
  PageCall c{"save_dialog", std::make_shared<const nlohmann::json>(nlohmann::json{{"fileName", "报告.txt"}}),
             [dialog](Answer a) { dialog->set_value(std::move(a)); }};
  ASSERT_TRUE(dispatch_command(app, shell, c));
  // The dialog is opened from a runtime task, so `shell.dialogs` may still be empty when dispatch
  // returns. The limit makes a dialog that never opens fail the test instead of hanging it.
  ASSERT_EQ(shell.dialog_opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto status = call("connection_status", "{}");
  ASSERT_TRUE(status && status->ok);
  // A zero wait only looks: the dialog's call must still be unanswered after the other command has
  // finished.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::lock_guard g(shell.mutex);
  EXPECT_EQ(shell.dialogs[0].first.kind, DialogKind::SaveFile);
  EXPECT_EQ(shell.dialogs[0].first.file_name, "报告.txt");
  // Calling back with the mutex held works here because the callback does no more than fulfil the
  // promise and never returns to the shell.
  shell.dialogs[0].second(std::string("/tmp/报告.txt"));
  EXPECT_EQ(answered.get().body, "\"/tmp/报告.txt\"");
}

TEST_F(Commands, CancelledDialogAnswersNull) {
  // The main thread is blocked in `call` until the dialog is closed, so another thread has to
  // close it.
  std::thread closer([&] {
    shell.dialog_opened.get_future().wait();
    std::lock_guard g(shell.mutex);
    EXPECT_EQ(shell.dialogs[0].first.kind, DialogKind::OpenFile);
    EXPECT_EQ(shell.dialogs[0].first.filters.at(0).first, "所有文件");
    shell.dialogs[0].second(std::nullopt);
  });
  auto a = call("open_dialog", "{}");
  closer.join();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->body, "null");
}

// Waits until `n` events arrived, then a little longer for any extra one.
void wait_for_events(FakeShell& shell, size_t n) {
  // Gives up after about 5 seconds (1000 rounds of 5 ms) without failing, so callers must check
  // the events themselves. The lock is released before each sleep to let the notifier add its
  // event.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard g(shell.mutex);
      if (shell.events.size() >= n) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(Commands, UpdateNotifierEmitsOnlyWhenAReleaseExists) {
  auto check = [](updater::Outcome<std::optional<updater::UpdateNotes>> found) {
    return [found]() -> linkrill::Task<updater::Outcome<std::optional<updater::UpdateNotes>>> { co_return found; };
  };
  updater::NotifierTimings fast{std::chrono::milliseconds(1)};
  // Three notifiers share one shell: one finds a release, one finds nothing and one fails. Exactly
  // one event shows that the last two stay silent.
  updater::spawn_update_notifier(app.executor, shell, check(updater::UpdateNotes{"3.0.7", std::nullopt}), fast);
  updater::spawn_update_notifier(app.executor, shell, check(std::nullopt), fast);
  updater::spawn_update_notifier(app.executor, shell, check(std::unexpected("检查更新失败: x")), fast);
  wait_for_events(shell, 1);
  std::lock_guard g(shell.mutex);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "update-available");
  // A release without notes still carries the `notes` key, set to null.
  EXPECT_EQ(shell.events[0].second, (nlohmann::json{{"version", "3.0.7"}, {"notes", nullptr}}));
}

using linkrill::updater_testing::ReleaseServer;
using linkrill::updater_testing::read_file;
using linkrill::updater_testing::write_file;

// `servers` starts empty, which leaves the check on the manifest address from the server's
// settings; a test overrides that by filling the list.
class UpdateCommands : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    ASSERT_TRUE(server.ready());
    fs::create_directories(server.dir() / "app");
    target = server.dir() / "app" / "ferrant_gui";
    write_file(target, "old manager");
    app.updates.settings = server.settings(target);
    // Reads `servers` at each call, so a test can switch addresses just by assigning to the
    // member.
    app.updates.update_servers = [this] { return servers; };
    // Records what the target holds at the moment of restart, then fails, so the test process is
    // not replaced and `apply_update` has something to answer.
    app.updates.restart = [this]() -> linkrill::Result<void> {
      restarted_with = read_file(target);
      return linkrill::fail(linkrill::ErrorKind::Other, "stand-in restart");
    };
    app.updates.restart_delay = std::chrono::milliseconds(1);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    // Hands out a copy, so checks can run without holding the shell's mutex.
    std::lock_guard g(shell.mutex);
    return shell.events;
  }

  ReleaseServer server;
  fs::path target;
  std::vector<std::string> servers;
  std::string restarted_with;
};

TEST_F(UpdateCommands, CheckAnswersNotesOrNullAndHonoursUpdateServers) {
  server.publish("latest.json", "pkg", "package", "3.1.0", std::nullopt);
  auto a = call("check_update", "{}");
  EXPECT_TRUE(a->ok) << a->body;
  EXPECT_EQ(a->body, R"({"version":"3.1.0","notes":null})");

  server.publish("same.json", "pkg", "package", "3.0.6");
  // Spaces around an address and an unusable second entry must not stop the check. The manifest
  // offers no newer version, so the answer is null.
  servers = {" " + server.url("same.json") + " ", "not a url"};
  a = call("check_update", "{}");
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->body, "null");

  // With only a plain http address to use, both commands fail on the address itself. The https
  // address further down passes that check and fails later, in the request, which gives the other
  // message.
  servers = {"http://127.0.0.1:1/latest.json"};
  for (const char* command : {"check_update", "apply_update"}) {
    a = call(command, "{}");
    EXPECT_FALSE(a->ok);
    EXPECT_TRUE(a->body.starts_with("更新服务器地址无效: ")) << a->body;
  }
  setup_update_notifier(app, shell, {std::chrono::milliseconds(1)});
  servers = {"https://127.0.0.1:1/latest.json"};
  a = call("check_update", "{}");
  EXPECT_TRUE(a->body.starts_with("检查更新失败: ")) << a->body;
  a = call("apply_update", "{}");
  EXPECT_TRUE(a->body.starts_with("检查更新失败: ")) << a->body;
  // No event is expected, so this runs through the whole wait of about 5 seconds before the list
  // is checked.
  wait_for_events(shell, 1);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(read_file(target), "old manager");
}

TEST_F(UpdateCommands, ApplyInstallsWithProgressThenRestarts) {
  std::string package(200000, 'm');
  server.publish("latest.json", "pkg", package, "3.1.0", "n", std::nullopt);
  auto a = call("apply_update", "{}");
  // Only the stand-in restart's failure answers at all.
  EXPECT_EQ(a->body, "更新已安装，但重启失败: stand-in restart");
  // The restart hook saw the new content, so the package was in place before the restart was
  // tried.
  EXPECT_EQ(restarted_with, package) << "installed before the restart";
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.back().first, "update-installed");
  EXPECT_TRUE(seen.back().second.is_null());
  uint64_t last = 0;
  // Leaves out the last event, which is the installed one. `downloaded` is a running total, so it
  // must grow with each event and end at 200000, the package's full size.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, "update-progress");
    EXPECT_TRUE(seen[i].second.at("total").is_null());
    EXPECT_GT(seen[i].second.at("downloaded").get<uint64_t>(), last);
    last = seen[i].second.at("downloaded").get<uint64_t>();
  }
  EXPECT_EQ(last, package.size());

  // Now current: nothing to install.
  app.updates.settings.current_version = "3.1.0";
  // With the current version equal to the published 3.1.0, apply answers with a text and not with
  // a silent success.
  a = call("apply_update", "{}");
  EXPECT_EQ(a->body, "已是最新版本");
  // A package that fails its check installs nothing.
  app.updates.settings.current_version = "3.0.6";
  // The first install replaced this file; without putting the old content back, the last check
  // could not show that a failed install leaves the target alone.
  write_file(target, "old manager");
  // The manifest still describes the 200000-byte package while the server now sends 200001 bytes.
  server.serve("pkg", package + "x");
  a = call("apply_update", "{}");
  EXPECT_TRUE(a->body.starts_with("更新安装失败: ")) << a->body;
  EXPECT_EQ(read_file(target), "old manager");
}

}  // namespace
}  // namespace ferrant_gui
