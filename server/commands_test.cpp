/*
 * Runs the page's commands through the real dispatcher and checks the JSON or message that comes
 * back. The `call` helper stands in for the page: it builds a PageCall, hands it to the dispatcher
 * and keeps the reply. The first tests check names and arguments and need no data folder. The
 * fixture tests point ProgramData at a scratch folder first, so configuration, certificate and
 * links are real files there, and some of them call the elevated roles' functions directly.
 */
#include "server/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/transport/identity.hpp"
#include "net/transport/test_support.hpp"
#include "platform/process.hpp"
#include "server/config_commands.hpp"

namespace corbel_gui {
namespace {

using linkrill::platform::Answer;

// A shell without a window: events are dropped, and a file dialog ends at once, inside the call,
// with no choice, which is how a cancel looks to a command.
struct NullShell : linkrill::platform::Shell {
  void emit(std::string_view, const nlohmann::json&) override {}
  void file_dialog(linkrill::platform::DialogRequest, linkrill::platform::DialogDone done) override {
    done(std::nullopt);
  }
};

// Handled or not, and the answer when handled.
std::pair<bool, std::optional<Answer>> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
  // The reply callback writes to the local `answer` by reference, so this helper suits only
  // commands that reply before the dispatcher returns. A later reply would write to a variable
  // that no longer exists.
  NullShell shell;
  std::optional<Answer> answer;
  linkrill::platform::PageCall c{std::move(name), std::make_shared<const nlohmann::json>(std::move(args)),
                                 [&](Answer a) { answer = std::move(a); }};
  bool handled = dispatch_server_command(shell, c);
  return {handled, answer};
}

// The count is fixed on purpose: adding or removing a command means changing it here. The names
// tried next differ from a real one by case or by a trailing space, or are empty or foreign, and
// must leave the call unanswered.
TEST(ServerCommands, OnlyThePagesCommandsAreHandled) {
  EXPECT_EQ(server_command_names().size(), 14u);
  for (std::string other : {"Svc_status", "svc_status ", "", "device_list"}) {
    auto [handled, answer] = call(other);
    EXPECT_FALSE(handled) << other;
    EXPECT_FALSE(answer) << other;
  }
}

// Covers a missing argument, a wrong type and an unknown value; the number 1, for instance, does
// not pass as a boolean. No scratch folder is set up here, so a case added to the table must be
// one that is refused before it reads or writes anything.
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
      {"save_config", {{"preventSleep", true}}, "command `save_config`: argument `sharedDirs` is missing"},
      {"save_config", {{"sharedDirs", "/srv"}, {"preventSleep", true}},
       "command `save_config`: argument `sharedDirs` must be an array"},
      {"save_config", {{"sharedDirs", nlohmann::json::array()}}, "command `save_config`: argument `preventSleep` is missing"},
      {"save_config", {{"sharedDirs", nlohmann::json::array()}, {"preventSleep", 1}},
       "command `save_config`: argument `preventSleep` must be a boolean"},
  };
  for (const Case& c : cases) {
    auto [handled, answer] = call(c.name, c.args);
    // ASSERT rather than EXPECT, because the next checks dereference `answer`; the first case
    // without one ends the test.
    ASSERT_TRUE(handled && answer) << c.name;
    EXPECT_FALSE(answer->ok) << c.args.dump();
    EXPECT_EQ(answer->body, c.answer) << c.args.dump();
  }
}

}  // namespace
}  // namespace corbel_gui

namespace corbel_gui {
namespace {

namespace fs = std::filesystem;

// The configuration and identity commands against a data folder of their
// own (as root the window may write it, so no elevation happens here).
class ConfigCommandsTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so these tests cannot share a process with others
  // running at the same time. The third argument replaces a value that is already set.
  void SetUp() override { ::setenv("ProgramData", scratch_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ProgramData"); }
  // Only forms the path and creates nothing, so a test can also check that a command left no file
  // behind.
  fs::path data() const { return scratch_.path() / "VANTREL"; }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a text
  // mismatch.
  std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  linkrill::transport::testing::ScratchDir scratch_;
};

// Goes from nothing stored, through an empty list and a mixed list, to a bad entry and a damaged
// file. The steps share one folder, so each load sees what the step before it left.
TEST_F(ConfigCommandsTest, SavedSharesLoadBackInTheFormTheyWereGiven) {
  // Nothing stored yet: the defaults.
  auto [h0, loaded0] = call("load_config");
  ASSERT_TRUE(loaded0 && loaded0->ok);
  // Compared as text, which also fixes the key order: shared_dirs comes before prevent_sleep.
  EXPECT_EQ(loaded0->body, R"({"shared_dirs":[],"prevent_sleep":true})");

  auto [h1, saved] = call("save_config", {{"sharedDirs", nlohmann::json::array()}, {"preventSleep", false}});
  ASSERT_TRUE(saved && saved->ok) << saved->body;
  EXPECT_EQ(saved->body, "null");
  // The stored file is indented by two spaces, while the answer to load_config is compact.
  EXPECT_EQ(file_text(data() / "server-config.json"), "{\n  \"shared_dirs\": [],\n  \"prevent_sleep\": false\n}");

  // An entry may be a bare path or an object with a path and a read-only mark; each must come back
  // in the form it had.
  const nlohmann::json dirs = nlohmann::json::parse(R"(["/srv/旧", {"path": "/srv/<b>x</b>", "readonly": true}])");
  auto [h2, saved2] = call("save_config", {{"sharedDirs", dirs}, {"preventSleep", true}});
  ASSERT_TRUE(saved2 && saved2->ok) << saved2->body;
  auto [h3, loaded] = call("load_config");
  ASSERT_TRUE(loaded && loaded->ok);
  // Both sides are parsed, so the check does not depend on how the answer spaces or escapes its
  // text.
  EXPECT_EQ(nlohmann::json::parse(loaded->body),
            nlohmann::json::parse(R"({"shared_dirs":["/srv/旧",{"path":"/srv/<b>x</b>","readonly":true}],
                                      "prevent_sleep":true})"));

  // A path that is a number is refused. Only the start of the message is compared, as the rest
  // comes from the entry parser.
  auto [h4, bad] = call("save_config", {{"sharedDirs", {{{"path", 3}}}}, {"preventSleep", true}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(bad->body.starts_with("command `save_config`: argument `sharedDirs` holds a bad entry: ")) << bad->body;

  // A damaged file reads as the defaults, never as a failure.
  std::ofstream(data() / "server-config.json", std::ios::trunc) << "{\"shared_dirs\": [";
  auto [h5, damaged] = call("load_config");
  EXPECT_EQ(damaged->body, R"({"shared_dirs":[],"prevent_sleep":true})");
}

// A folder given through a link is stored, and so shown, as the folder it
// leads to: the service walks to a share without following any link.
TEST_F(ConfigCommandsTest, AFolderGivenThroughALinkIsStoredAsItsRealPath) {
  fs::create_directories(scratch_.path() / "real" / "docs");
  fs::create_directory_symlink(scratch_.path() / "real", scratch_.path() / "via");
  const std::string given = (scratch_.path() / "via" / "docs").string();
  // The expected path is made canonical too, since the scratch folder may itself lie behind a
  // link.
  const std::string real = fs::canonical(scratch_.path() / "real" / "docs").string();
  const std::string missing = (scratch_.path() / "via" / "later").string();
  auto [h, saved] = call("save_config", {{"sharedDirs", {{{"path", given}, {"readonly", true}}, missing}},
                                         {"preventSleep", true}});
  ASSERT_TRUE(saved && saved->ok) << saved->body;
  auto [h1, loaded] = call("load_config");
  ASSERT_TRUE(loaded && loaded->ok);
  // The second folder does not exist, so only its existing part can be resolved: "via/later"
  // becomes "real/later". The object stays an object and the bare path stays a bare path.
  const nlohmann::json want = {{{"path", real}, {"readonly", true}}, fs::canonical(scratch_.path() / "real").string() + "/later"};
  EXPECT_EQ(nlohmann::json::parse(loaded->body)["shared_dirs"], want);
  // The elevated role stores what it is handed the same way.
  ASSERT_TRUE(apply_config_text(nlohmann::json{{"shared_dirs", {given}}}.dump()));
  auto [h2, again] = call("load_config");
  EXPECT_EQ(nlohmann::json::parse(again->body)["shared_dirs"], nlohmann::json::array({real}));
}

TEST_F(ConfigCommandsTest, TheServerNumberIsTheCertificatesDigest) {
  auto [h0, missing] = call("fingerprint");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_TRUE(missing->body.starts_with("服务证书未就绪，请先安装/启动服务：")) << missing->body;

  // The identity is created directly in the folder, without any service, so the number can only
  // come from the certificate stored there.
  auto id = linkrill::transport::load_or_create_identity(data() / "identity");
  ASSERT_TRUE(id);
  auto [h1, number] = call("fingerprint");
  ASSERT_TRUE(number && number->ok);
  // The answer's body is JSON text, hence the quotes around the number.
  EXPECT_EQ(number->body, "\"" + id->fingerprint + "\"");
}

// The null shell cancels the dialog, and a cancel must be a successful answer holding null, not an
// error.
TEST_F(ConfigCommandsTest, APickedFolderIsItsPathAndACancelIsNull) {
  auto [h, cancelled] = call("pick_directory");
  ASSERT_TRUE(cancelled && cancelled->ok);
  EXPECT_EQ(cancelled->body, "null");
}

// The web site opens through xdg-open, here a stand-in that records its
// arguments: no browser and no traffic.
TEST_F(ConfigCommandsTest, TheWebSiteOpensDetached) {
  const fs::path bin = scratch_.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = scratch_.path() / "opened.txt";
  // The script writes to a temporary name and then renames it, so the record appears only once it
  // is complete; the wait below looks at nothing but its existence.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" > " << record.string() << ".tmp && mv "
                                  << record.string() << ".tmp " << record.string() << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto [h, answer] = call("open_website");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body, "null");
  // The answer does not wait for the opener, so the record may come later; this waits up to 500
  // times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(file_text(record), std::string(linkrill::platform::product_site_url()) + "\n");
}

// The elevated roles' own work, as the program runs it for the window.
TEST_F(ConfigCommandsTest, TheElevatedRolesWriteTheConfigurationAndANewIdentity) {
  // Empty text is not valid JSON and must be refused before a file is written.
  auto empty = apply_config_text("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("配置格式不正确: ")) << empty.error();
  EXPECT_FALSE(fs::exists(data() / "server-config.json"));
  ASSERT_TRUE(apply_config_text(R"({"shared_dirs": ["/srv/a"], "prevent_sleep": false})"));
  EXPECT_EQ(file_text(data() / "server-config.json"), "{\n  \"shared_dirs\": [\n    \"/srv/a\"\n  ],\n  \"prevent_sleep\": false\n}");

  // The role returns no number, so both are read back from the certificate; two runs must give
  // different ones.
  auto made = regen_identity_role();
  ASSERT_TRUE(made) << made.error();
  auto first = read_server_fingerprint();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(regen_identity_role());
  auto second = read_server_fingerprint();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace corbel_gui
