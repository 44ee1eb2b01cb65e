/*
 * Covers the command line from both ends: how arguments select a role, how a one-shot role's
 * outcome becomes a result file and an exit status, and how a reader turns that record back into
 * an outcome. Several tests pass stub handlers to run_program, so that the dispatch is real while
 * the work behind it only counts calls or returns a fixed result. The fixture points ProgramData
 * at a scratch folder, which is where the result files land. The last tests turn to the data
 * folder and the panic log, one of them by running the built program.
 */
#include "server/roles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/common/test_command.hpp"
#include "net/transport/test_support.hpp"
#include "server/config_commands.hpp"
#include "server/panic.hpp"

namespace fs = std::filesystem;
using corbel_gui::Role;

namespace {

// Puts a program path in front, because select_role, request_id and decode_config_payload skip the
// first element.
std::vector<std::string> cmd(std::initializer_list<const char*> rest) {
  std::vector<std::string> out{"/opt/VANTREL Server/corbel-gui"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing result fails the comparison
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test gets its own ProgramData.
class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ProgramData", base_.c_str(), 1); }
  fs::path data() const { return base_ / "VANTREL"; }
  // Must stay above base_, whose initialiser asks it for the path.
  linkrill::transport::testing::ScratchDir scratch_;
  fs::path base_ = scratch_.path();
};

TEST(RoleSelection, FirstSwitchOfTheTableWinsAnywhereInTheLine) {
  struct Case {
    std::vector<std::string> args;
    Role role;
  };
  // The table order decides, not the order typed: "--service" stands first in kRoleSwitches, so it
  // beats an earlier "--install-service". A switch is found even where it stands as the value of
  // another option, as after "--request-id". Only a whole, case-sensitive match counts, so
  // "--SERVICE" and "--service=1" fall through to the window.
  const Case cases[] = {
      {cmd({}), Role::Window},
      {cmd({"--install-service", "--service"}), Role::Service},
      {cmd({"--regen-identity", "--apply-config", "7b7d"}), Role::ApplyConfig},
      {cmd({"--recovery-intent", "on", "--sync-service-binary"}), Role::SyncServiceBinary},
      {cmd({"--request-id", "--uninstall-service"}), Role::UninstallService},
      {cmd({"--SERVICE"}), Role::Window},
      {cmd({"--service=1"}), Role::Window},
      // The program path itself is not an argument.
      {{"--service"}, Role::Window},
  };
  for (const auto& c : cases) EXPECT_EQ(corbel_gui::select_role(c.args), c.role) << c.args.back();
}

TEST(RequestIds, OnlyTheFirstAndOnlyExactly32HexDigits) {
  const std::string id32 = "0123456789abcdefABCDEF0123456789";
  EXPECT_TRUE(corbel_gui::is_valid_request_id(id32));
  // One digit short (31), one too many (33), the right length with a 'g' at the end, and empty.
  // The empty id is turned down by the length check alone, since all_of holds for an empty range.
  for (std::string bad : {id32.substr(1), id32 + "0", std::string("0123456789abcdefABCDEF012345678g"), std::string()})
    EXPECT_FALSE(corbel_gui::is_valid_request_id(bad)) << bad;
  // The search stops at the first flag: "short" is invalid, and the valid id after the second flag
  // is not tried.
  std::vector<std::string> two = cmd({"--request-id", "short", "--request-id", id32.c_str()});
  EXPECT_FALSE(corbel_gui::request_id(two));
  std::vector<std::string> last = cmd({"--service", "--request-id"});
  EXPECT_FALSE(corbel_gui::request_id(last));
  std::vector<std::string> one = cmd({"--request-id", id32.c_str()});
  EXPECT_EQ(corbel_gui::request_id(one), id32);
}

TEST(ElevationResult, CompactRecordInKeyOrder) {
  // Compared as text rather than parsed, because the key order is part of the record.
  EXPECT_EQ(corbel_gui::elevation_result_json("ab", {}), R"({"error":null,"ok":true,"request_id":"ab"})");
  EXPECT_EQ(corbel_gui::elevation_result_json("ab", std::unexpected(std::string("复制服务组件失败: \"x\""))),
            R"({"error":"复制服务组件失败: \"x\"","ok":false,"request_id":"ab"})");
}

TEST(ElevationResult, ReadBackByNameWithEveryFailure) {
  // Ends in capitals so that the table can offer the same digits in lower case, which must count
  // as another request.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::optional<std::string> bytes;
    const char* failure;  // nullptr: success
  };
  // The rows follow the order of the checks: no bytes, unparsable text, wrong id, missing verdict,
  // then the error text. A repeated "ok" key already fails in the strict parser. A number as id
  // and a top-level array both give the mismatch text, and "true" as a string is no verdict. A
  // failure whose error is null falls back to the general text, while an unknown extra key does no
  // harm.
  const Case cases[] = {
      {corbel_gui::elevation_result_json(id, {}), nullptr},
      {R"({"extra":1,"request_id":"0123456789abcdef0123456789ABCDEF","ok":true})", nullptr},
      {corbel_gui::elevation_result_json(id, std::unexpected(std::string("安装失败"))), "安装失败"},
      {std::nullopt, "提权操作未返回结果"},
      {"{\"ok\":tru", "提权结果损坏"},
      {R"({"ok":true,"ok":true,"request_id":"0123456789abcdef0123456789ABCDEF"})", "提权结果损坏"},
      {R"({"ok":true,"request_id":"0123456789abcdef0123456789abcdef"})", "提权结果请求编号不匹配"},
      {R"({"ok":true,"request_id":7})", "提权结果请求编号不匹配"},
      {R"([1])", "提权结果请求编号不匹配"},
      {R"({"ok":"true","request_id":"0123456789abcdef0123456789ABCDEF"})", "提权结果缺少成功判定"},
      {R"({"ok":false,"error":null,"request_id":"0123456789abcdef0123456789ABCDEF"})", "提权操作失败"},
  };
  for (const Case& c : cases) {
    auto r = corbel_gui::read_elevation_result(id, c.bytes);
    if (c.failure == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r) << c.bytes.value_or("<none>") << ": " << r.error();
    } else {
      EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.failure) << c.bytes.value_or("<none>");
    }
  }
}

TEST_F(RolesTest, ResultFileIsWrittenOnlyForAValidIdAndTheStatusFollowsTheRole) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  auto args = cmd({"--recovery-intent", "ON", "--request-id", upper.c_str()});
  corbel_gui::RoleHandlers handlers;
  // Would succeed if it were called. The status 1 below therefore comes from run_program itself,
  // which accepts exactly "on" or "off" and turns down "ON".
  handlers.set_recovery_intent = [](bool) { return corbel_gui::Outcome{}; };
  EXPECT_EQ(corbel_gui::run_program(args, handlers), 1);
  EXPECT_EQ(slurp(data() / ("install-result-" + upper + ".json")),
            R"({"error":"非法恢复意图参数","ok":false,"request_id":")" + upper + "\"}");
  // No temporary file may remain next to the finished result.
  EXPECT_FALSE(fs::exists(data() / ("install-result-" + upper + ".json.tmp")));

  bool asked_on = false;
  handlers.set_recovery_intent = [&](bool on) {
    asked_on = on;
    return corbel_gui::Outcome{};
  };
  const std::string lower = "0123456789abcdef0123456789abcdef";
  // Here the id comes before the switch: each is looked up by its own flag, so their order is
  // free.
  auto ok = cmd({"--request-id", lower.c_str(), "--recovery-intent", "on"});
  EXPECT_EQ(corbel_gui::run_program(ok, handlers), 0);
  EXPECT_TRUE(asked_on);
  EXPECT_EQ(slurp(data() / ("install-result-" + lower + ".json")),
            R"({"error":null,"ok":true,"request_id":")" + lower + "\"}");

  // A bad id: no file, but the status still says how the role went.
  fs::remove_all(data());
  auto bad_id = cmd({"--recovery-intent", "off", "--request-id", "0123"});
  EXPECT_EQ(corbel_gui::run_program(bad_id, handlers), 0);
  handlers.install_service = [] { return corbel_gui::Outcome(std::unexpected(std::string("安装失败"))); };
  auto failed = cmd({"--install-service", "--request-id", "0123"});
  EXPECT_EQ(corbel_gui::run_program(failed, handlers), 1);
  // The folder was removed above and is back, because write_elevation_result makes it before it
  // looks at the id. Its being empty shows that neither run left a record.
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
}

// Run by hand, a failed role says why on standard error too, request id or not.
TEST_F(RolesTest, AFailedRoleWritesItsTextToStandardError) {
  // Makes a handler that fails with `text`. The pointer is captured by value, which is enough
  // because the callers pass string literals.
  auto failing = [](const char* text) { return [text] { return corbel_gui::Outcome(std::unexpected(std::string(text))); }; };
  corbel_gui::RoleHandlers h;
  h.install_service = failing("安装失败");
  h.uninstall_service = failing("卸载失败");
  h.sync_service_binary = failing("同步失败");
  h.regen_identity = failing("身份失败");
  // Succeeds, so the failure expected for "7b7" can only come from decoding: three digits are an
  // odd number, and the handler is not reached.
  h.apply_config = [](const std::string&) { return corbel_gui::Outcome{}; };
  h.set_recovery_intent = [](bool) { return corbel_gui::Outcome(std::unexpected(std::string("标记失败"))); };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {cmd({"--install-service"}), "安装失败\n"},
      {cmd({"--uninstall-service", "--request-id", "0123456789abcdef0123456789abcdef"}), "卸载失败\n"},
      {cmd({"--sync-service-binary"}), "同步失败\n"},
      {cmd({"--regen-identity"}), "身份失败\n"},
      {cmd({"--recovery-intent", "on"}), "标记失败\n"},
      {cmd({"--recovery-intent", "maybe"}), "非法恢复意图参数\n"},
      {cmd({"--apply-config", "7b7"}), "配置载荷解码失败: Odd number of digits\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(corbel_gui::run_program(c.args, h), 1) << c.args[1];
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.args[1];
  }
  ::testing::internal::CaptureStderr();
  // The counterpart: "7b7d" decodes to "{}", the handler succeeds, and standard error stays empty.
  EXPECT_EQ(corbel_gui::run_program(cmd({"--apply-config", "7b7d"}), h), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Root's rights on behalf of another user (sudo, pkexec, a set-user-id
// start): only the one-shot role named, never the window or the service.
TEST_F(RolesTest, RunForAnotherUserOnlyTheNamedOneShotRoleRuns) {
  // run_for_another_user answers false at once unless the effective user id is 0, so an ordinary
  // user would see no refusal.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int windows = 0, services = 0, marks = 0;
  corbel_gui::RoleHandlers h;
  // The comma expression counts the call and then yields the handler's success value.
  h.run_window = [&](std::span<const std::string>) { return ++windows, 0; };
  h.run_service = [&] { return ++services, corbel_gui::Outcome{}; };
  h.set_recovery_intent = [&](bool) { return ++marks, corbel_gui::Outcome{}; };
  for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
    SCOPED_TRACE(variable);
    ::setenv(variable, "65534", 1);
    // One argument holding a whole role command names no role.
    for (auto args : {cmd({}), cmd({"--recovery-intent on --request-id 0123456789abcdef0123456789abcdef"}),
                      cmd({"--service"})}) {
      ::testing::internal::CaptureStderr();
      // The second command line holds one long argument. It equals no switch, so the role is
      // Window and is refused like the plain start.
      EXPECT_EQ(corbel_gui::run_program(args, h), 1);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(corbel_gui::kTextRootForAnotherUser) + "\n");
    }
    EXPECT_EQ(corbel_gui::run_program(cmd({"--recovery-intent", "on"}), h), 0);
    ::unsetenv(variable);
  }
  // Checked after both variables have had their turn: no refused start reached a handler, and
  // "--recovery-intent on" ran once for each variable, which makes two marks.
  EXPECT_EQ(windows + services, 0);
  EXPECT_EQ(marks, 2);
  ::setenv("SUDO_UID", "", 1);  // empty: not set
  EXPECT_EQ(corbel_gui::run_program(cmd({}), h), 0);
  ::unsetenv("SUDO_UID");
  EXPECT_EQ(windows, 1);
}

TEST(ConfigPayload, DecodedTrimmedAndChecked) {
  struct Case {
    std::vector<std::string> args;
    std::expected<std::string, std::string> want;
  };
  // "7bz7" has an even length and so gets past the digit count to the bad character at index 2.
  // "7bff" is valid hex, but its second byte, 0xff, cannot occur in UTF-8, hence index 1. For the
  // raw byte 0xff, code_point_of gives 0xC3 0xBF, the UTF-8 form of U+00FF. The pair 0xc3 0xa9 is
  // judged byte by byte, so U+00C3 is quoted and not the character the two form together. The
  // literals are split before "0" because a hex escape would otherwise take that digit in.
  const Case cases[] = {
      {cmd({"--apply-config", "7B2261223A317D"}), R"({"a":1})"},
      {cmd({"--apply-config", "  7b7d \n"}), "{}"},
      {cmd({"--apply-config"}), ""},
      {cmd({"--apply-config", "7b7"}), std::unexpected(std::string("配置载荷解码失败: Odd number of digits"))},
      {cmd({"--apply-config", "7bz7"}),
       std::unexpected(std::string("配置载荷解码失败: Invalid character 'z' at position 2"))},
      {cmd({"--apply-config", "7bff"}),
       std::unexpected(std::string("配置载荷不是合法 UTF-8: invalid utf-8 sequence of 1 bytes from index 1"))},
      // A byte beyond ASCII is quoted as the code point of its value.
      {cmd({"--apply-config", "7b\xff" "0"}),
       std::unexpected(std::string("配置载荷解码失败: Invalid character '\u00ff' at position 2"))},
      {cmd({"--apply-config", "7b\xc3\xa9"}),
       std::unexpected(std::string("配置载荷解码失败: Invalid character '\u00c3' at position 2"))},
  };
  for (const auto& c : cases) EXPECT_EQ(corbel_gui::decode_config_payload(c.args), c.want) << c.args.back();
}

// No text can keep a role from recording its outcome.
TEST_F(RolesTest, ABadByteInTheConfigPayloadStillLeavesAResult) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  corbel_gui::RoleHandlers handlers;
  handlers.apply_config = [](const std::string&) { return corbel_gui::Outcome{}; };
  auto args = cmd({"--apply-config", "7b\xff" "0", "--request-id", id.c_str()});
  // The stub would succeed; the status comes from the decoding error, which is recorded under the
  // request id all the same.
  EXPECT_EQ(corbel_gui::run_program(args, handlers), 1);
  EXPECT_EQ(slurp(data() / ("install-result-" + id + ".json")),
            "{\"error\":\"配置载荷解码失败: Invalid character '\u00ff' at position 2\",\"ok\":false,\"request_id\":\"" + id +
                "\"}");
  // Whatever a role's text holds, the record is written, invalid bytes replaced.
  EXPECT_EQ(corbel_gui::elevation_result_json("ab", std::unexpected(std::string("坏\xff"))),
            "{\"error\":\"坏\ufffd\",\"ok\":false,\"request_id\":\"ab\"}");
}

// The window reads what the elevated roles write as an ordinary user,
// whatever umask they were started with.
TEST_F(RolesTest, TheRolesSetTheModesTheWindowNeeds) {
  // Holds the process-wide umask at 077 for the rest of the test and restores it even when an
  // ASSERT returns early. Under this mask a file created with 0644 would end as 0600 and a folder
  // created with 0755 as 0700, so the modes below appear only if they are set explicitly.
  struct Umask {
    mode_t old = ::umask(077);
    ~Umask() { ::umask(old); }
  } strict;
  // A missing path gives 0, which matches none of the expected modes.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // The folder has to be made anew under the strict mask, or its mode would prove nothing.
  fs::remove_all(data());
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto args = cmd({"--recovery-intent", "on", "--request-id", id.c_str()});
  // The program's own handlers this time, because the flag file's mode is part of what is checked.
  corbel_gui::RoleHandlers handlers = corbel_gui::program_role_handlers();
  EXPECT_EQ(corbel_gui::run_program(args, handlers), 0);
  EXPECT_EQ(mode(data()), 0755u);
  EXPECT_EQ(mode(data() / ("install-result-" + id + ".json")), 0644u);
  EXPECT_EQ(mode(data() / "restart-service.flag"), 0644u);
  ASSERT_EQ(corbel_gui::apply_config_text(R"({"shared_dirs":[]})"), corbel_gui::Outcome{});
  EXPECT_EQ(mode(data() / "server-config.json"), 0644u);
}

// Started through sudo, the window and the service take their variables
// from the user as much as the one-shot roles do.
TEST_F(RolesTest, RunAsRootTheWindowAndTheServiceIgnoreAProgramDataOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands a folder to another user";
  const fs::path users = base_ / "users";
  // A folder owned by a user other than root, offered below as ProgramData.
  fs::create_directories(users);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  std::vector<fs::path> seen;
  corbel_gui::RoleHandlers handlers;
  handlers.run_window = [&](std::span<const std::string>) {
    // Recorded inside the handler, because run_program drops the variable just before it
    // dispatches; asking for the path earlier would still show the caller's value.
    seen.push_back(corbel_gui::data_dir_path());
    return 0;
  };
  handlers.run_service = [&] {
    seen.push_back(corbel_gui::data_dir_path());
    return corbel_gui::Outcome{};
  };
  // ProgramData is set again for each role, since the run before is expected to have dropped it.
  for (auto args : {cmd({}), cmd({"--service"})}) {
    ::setenv("ProgramData", users.c_str(), 1);
    EXPECT_EQ(corbel_gui::run_program(args, handlers), 0);
  }
  EXPECT_EQ(seen, (std::vector<fs::path>{"/var/lib/VANTREL", "/var/lib/VANTREL"}));
}

TEST(RoleHandlers, TheProgramHasAHandlerForEveryRole) {
  const corbel_gui::RoleHandlers h = corbel_gui::program_role_handlers();
  // An empty std::function tests false here and would throw std::bad_function_call when its role
  // is run. A handler added to RoleHandlers needs its own term in this condition.
  EXPECT_TRUE(h.run_service && h.install_service && h.uninstall_service && h.sync_service_binary && h.apply_config &&
              h.regen_identity && h.set_recovery_intent && h.run_window);
}

TEST_F(RolesTest, DataFolderIsMadeOnceAndAFileInItsPlaceIsAccepted) {
  EXPECT_EQ(corbel_gui::data_dir_path(), data());
  auto made = corbel_gui::ensure_data_dir();
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(data()));
  // fs::remove takes away only an empty folder, so this also relies on ensure_data_dir having put
  // nothing inside.
  fs::remove(data());
  std::ofstream(data()) << "x";
  EXPECT_EQ(corbel_gui::ensure_data_dir(), data());

  // A file where a parent folder should be (root ignores permissions).
  std::ofstream(base_ / "blocker") << "x";
  ::setenv("ProgramData", (base_ / "blocker" / "sub").c_str(), 1);
  auto blocked = corbel_gui::ensure_data_dir();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建数据目录失败: ")) << blocked.error();

  ::unsetenv("ProgramData");
  // With no ProgramData at all, the fixed system path is the fallback.
  EXPECT_EQ(corbel_gui::data_dir_path(), fs::path("/var/lib/VANTREL"));
}

TEST_F(RolesTest, PanicAppendsToTheLogAndEndsWith101) {
  fs::path log = base_ / "panic.log";
  corbel_gui::write_panic_log(log, "first");
  // The statement runs in a child process, so neither the installed hook nor the exit touches the
  // test process, while the child's log entry stays on disk for the checks below.
  EXPECT_EXIT(
      {
        corbel_gui::install_panic_hook(log);
        // Out of the test framework's reach, as an escaping exception would be.
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  std::string text = slurp(log);
  EXPECT_TRUE(text.starts_with("PANIC first\n")) << text;
  // The leading newline in the pattern proves that the second entry starts on a line of its own,
  // after the first entry's backtrace.
  EXPECT_NE(text.find("\nPANIC uncaught exception: boom\n"), std::string::npos) << text;
}

// A copy of the program, so that its panic.log lands beside it in the test's folder.
TEST(WindowRole, WithoutADisplayPanicsWithTheErrorRecorded) {
  linkrill::transport::testing::ScratchDir scratch;
  const fs::path program = scratch.path() / "corbel_gui";
  fs::copy_file(CORBEL_GUI, program);
  // Both display variables are removed, so that the window role fails even on a desktop machine.
  auto r = linkrill::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY " + program.string());
  // `status` is in the form wait returns, so the exit code has to be extracted; 101 is what
  // on_terminate passes to _Exit.
  EXPECT_EQ(WEXITSTATUS(r.status), 101);
  EXPECT_NE(r.output.find("运行 GUI 失败: cannot open a display"), std::string::npos) << r.output;
  std::ifstream in(scratch.path() / "panic.log");
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("PANIC 运行 GUI 失败: cannot open a display"), std::string::npos) << log;
}

}  // namespace
