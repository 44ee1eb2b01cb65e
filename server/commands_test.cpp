#include "server/commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corbel_gui {
namespace {

using linkrill::platform::Answer;

struct NullShell : linkrill::platform::Shell {
  void emit(std::string_view, const nlohmann::json&) override {}
  void file_dialog(linkrill::platform::DialogRequest, linkrill::platform::DialogDone done) override {
    done(std::nullopt);
  }
};

// Handled or not, and the answer when handled.
std::pair<bool, std::optional<Answer>> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
  NullShell shell;
  std::optional<Answer> answer;
  linkrill::platform::PageCall c{std::move(name), std::make_shared<const nlohmann::json>(std::move(args)),
                                 [&](Answer a) { answer = std::move(a); }};
  bool handled = dispatch_server_command(shell, c);
  return {handled, answer};
}

TEST(ServerCommands, UnbuiltCommandsSayNotBuiltAndOtherNamesAreLeftToTheShell) {
  EXPECT_EQ(server_command_names().size(), 14u);
  for (auto name : server_command_names()) {
    if (std::string_view(name).starts_with("svc_")) continue;
    auto [handled, answer] = call(std::string(name));
    ASSERT_TRUE(handled) << name;
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->body, "此功能尚未实现: " + std::string(name));
  }
  for (std::string other : {"Svc_status", "svc_status ", "", "device_list"}) {
    auto [handled, answer] = call(other);
    EXPECT_FALSE(handled) << other;
    EXPECT_FALSE(answer) << other;
  }
}

TEST(ServerCommands, BadArgumentsAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* answer;
  };
  const Case cases[] = {
      {"svc_control", nlohmann::json::object(), "command `svc_control`: argument `action` is missing"},
      {"svc_control", {{"action", 1}}, "command `svc_control`: argument `action` must be a string"},
      {"svc_control", {{"action", "Start"}}, "未知操作"},
      {"svc_control", {{"action", ""}}, "未知操作"},
      {"svc_log", {{"from", 7}}, "command `svc_log`: argument `from` must be a string or null"},
  };
  for (const Case& c : cases) {
    auto [handled, answer] = call(c.name, c.args);
    ASSERT_TRUE(handled && answer) << c.name;
    EXPECT_FALSE(answer->ok) << c.args.dump();
    EXPECT_EQ(answer->body, c.answer) << c.args.dump();
  }
}

}  // namespace
}  // namespace corbel_gui
