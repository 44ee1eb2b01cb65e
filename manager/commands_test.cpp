#include "manager/commands.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "manager/devices.hpp"
#include "manager/update_notifier.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;
using linkrill::platform::Answer;
using linkrill::platform::DialogDone;
using linkrill::platform::DialogKind;
using linkrill::platform::DialogRequest;
using linkrill::platform::PageCall;

// Dialogs stay open until the test closes them.
struct FakeShell : linkrill::platform::Shell {
  std::mutex mutex;
  std::vector<std::pair<DialogRequest, DialogDone>> dialogs;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::promise<void> dialog_opened;

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard g(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void file_dialog(DialogRequest request, DialogDone done) override {
    std::lock_guard g(mutex);
    dialogs.emplace_back(std::move(request), std::move(done));
    if (dialogs.size() == 1) dialog_opened.set_value();
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = fs::path(LINKRILL_BINARY_DIR) / "commands_test" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    app.data_dir_override = dir;
  }

  // Dispatches and waits for the answer; nullopt when not handled.
  std::optional<Answer> call(const std::string& command, const std::string& args_json) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    PageCall c{command, std::make_shared<const nlohmann::json>(nlohmann::json::parse(args_json)),
               [answered](Answer a) { answered->set_value(std::move(a)); }};
    if (!dispatch_command(app, shell, c)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer::failure("no answer");
    return future.get();
  }

  AppState state;
  linkrill::Runtime runtime{2};
  App app{state, runtime.executor(), std::nullopt};
  FakeShell shell;
};

TEST_F(Commands, NamesAreComparedExactly) {
  ASSERT_EQ(command_names().size(), 25u);
  for (std::string_view name : command_names()) {
    std::string upper(name), first(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
    for (const auto& other : {upper, first, std::string(name) + " ", " " + std::string(name)}) {
      EXPECT_FALSE(call(other, "{}")) << other;
    }
  }
  EXPECT_FALSE(call("", "{}"));
}

TEST_F(Commands, IdArgumentsMustBeUnsignedIntegers) {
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
  for (const auto& [args, why] : bad) {
    for (const char* command : {"device_remove", "cancel_transfer"}) {
      auto a = call(command, args);
      ASSERT_TRUE(a) << command;
      EXPECT_FALSE(a->ok) << command << args;
      EXPECT_EQ(a->body, std::string("command `") + command + "`: argument `id` " + why) << args;
    }
  }
  auto spawned = call("connect_device", R"({"deviceId":"1"})");
  EXPECT_EQ(spawned->body, "command `connect_device`: argument `deviceId` must be an unsigned 64-bit integer");
  auto text = call("device_update_note", R"({"id":1,"note":5})");
  EXPECT_EQ(text->body, "command `device_update_note`: argument `note` must be a string");
  auto flag = call("remove", R"({"path":"/a","recursive":"yes"})");
  EXPECT_EQ(flag->body, "command `remove`: argument `recursive` must be a boolean");
  // Nothing was removed by any of them; the largest id works.
  EXPECT_EQ(load_devices(app).size(), 1u);
  EXPECT_TRUE(call("device_remove", R"({"id":1})")->ok);
  EXPECT_EQ(call("device_remove", R"({"id":18446744073709551615})")->body, kNoSuchDevice);
}

TEST_F(Commands, AnswersAreJsonOrPlainText) {
  auto status = call("connection_status", "{}");
  EXPECT_TRUE(status->ok);
  EXPECT_EQ(status->body, R"({"connected":false,"remote":"","fingerprint":"","mode":"","generation":0})");
  auto added = call("device_add", R"({"fingerprint":"  )" + std::string(64, 'F') + R"( ","note":"x"})");
  ASSERT_TRUE(added->ok) << added->body;
  auto list = nlohmann::json::parse(added->body);
  EXPECT_EQ(list[0]["fingerprint"], std::string(64, 'f'));
  auto refused = call("device_add", R"({"fingerprint":"g","note":""})");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->body, kBadFingerprint);
  auto pending = call("list", R"({"path":"/"})");
  EXPECT_FALSE(pending->ok);
  EXPECT_EQ(pending->body, "此功能尚未实现: list");
}

TEST_F(Commands, OpenDialogDoesNotHoldUpInlineCommands) {
  auto dialog = std::make_shared<std::promise<Answer>>();
  auto answered = dialog->get_future();
  PageCall c{"save_dialog", std::make_shared<const nlohmann::json>(nlohmann::json{{"fileName", "报告.txt"}}),
             [dialog](Answer a) { dialog->set_value(std::move(a)); }};
  ASSERT_TRUE(dispatch_command(app, shell, c));
  ASSERT_EQ(shell.dialog_opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto status = call("connection_status", "{}");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::lock_guard g(shell.mutex);
  EXPECT_EQ(shell.dialogs[0].first.kind, DialogKind::SaveFile);
  EXPECT_EQ(shell.dialogs[0].first.file_name, "报告.txt");
  shell.dialogs[0].second(std::string("/tmp/报告.txt"));
  EXPECT_EQ(answered.get().body, "\"/tmp/报告.txt\"");
}

TEST_F(Commands, CancelledDialogAnswersNull) {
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

TEST_F(Commands, UpdateNotifierEmitsOnlyWhenAReleaseExists) {
  auto check = [](std::optional<UpdateNotes> found) {
    return [found]() -> linkrill::Task<linkrill::Result<std::optional<UpdateNotes>>> { co_return found; };
  };
  setup_update_notifier(app.executor, shell, check(UpdateNotes{"3.0.7", std::nullopt}), {std::chrono::milliseconds(1)});
  setup_update_notifier(app.executor, shell, check(std::nullopt), {std::chrono::milliseconds(1)});
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard g(shell.mutex);
      if (!shell.events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard g(shell.mutex);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "update-available");
  EXPECT_EQ(shell.events[0].second, (nlohmann::json{{"version", "3.0.7"}, {"notes", nullptr}}));
}

}  // namespace
}  // namespace ferrant_gui
