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
std::pair<bool, std::optional<Answer>> call(std::string name) {
  NullShell shell;
  std::optional<Answer> answer;
  linkrill::platform::PageCall c{std::move(name), std::make_shared<const nlohmann::json>(nlohmann::json::object()),
                                 [&](Answer a) { answer = std::move(a); }};
  bool handled = dispatch_server_command(shell, c);
  return {handled, answer};
}

TEST(ServerCommands, EveryCommandAnswersNotBuiltAndOtherNamesAreLeftToTheShell) {
  EXPECT_EQ(server_command_names().size(), 14u);
  for (auto name : server_command_names()) {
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

}  // namespace
}  // namespace corbel_gui
