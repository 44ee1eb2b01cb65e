/*
 * Runs run_firewall_query end to end, with a link to this same binary in the place of the shell.
 * The fixture writes a JSON store and sets SystemRoot and LINKRILL_FIREWALL_STORE. The child
 * inherits the store's path, answers from the store and leaves .seen and .grandchild files beside
 * it for the parent to read. A static initialiser picks the role before any test starts, so the
 * variables must be set before each query.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/firewall_diagnostics/firewall_diagnostics.hpp"

namespace fs = std::filesystem;

namespace linkrill::firewall_diagnostics {
namespace {

// This test program doubles as the stand-in for the diagnosis shell: placed
// (as a link) at the path the runner computes under SystemRoot, it answers as
// the script would from a simulated firewall store named by
// LINKRILL_FIREWALL_STORE, and can also sleep, overflow or fail on request.
//
// Store: {"profiles": [...], "filters": [{"program": ..., "rules": [{...,
// "ports": ["UDP", ...]}]}], "mode": {"sleep_ms", "exit_code", "error",
// "stdout_bytes", "stderr_bytes", "linger_ms", "raw", "grandchild_ms",
// "escape"}}
std::vector<std::string> own_arguments() {
  // The kernel separates the arguments with NUL bytes here, and the file can be read before main
  // has received argv.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

void write_all(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

[[noreturn]] void act_as_diagnosis_shell(const std::vector<std::string>& args) {
  const std::vector<std::string> expected{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                          std::string(firewall_query_script())};
  // Pins the whole command line, script text included. A mismatch exits with 2, which the runner
  // reports as firewall_query_failed. The caller has made sure that args is not empty, so begin()
  // + 1 is valid.
  if (std::vector<std::string>(args.begin() + 1, args.end()) != expected) {
    write_all(stderr, "unexpected arguments\n");
    _exit(2);
  }
  const char* store_path = std::getenv("LINKRILL_FIREWALL_STORE");
  const char* target = std::getenv("P2P_DIAGNOSTIC_PROGRAM");
  std::ifstream in(store_path ? store_path : "");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad or empty text gives a discarded value. An unset store variable
  // therefore ends at the exit below, before store_path is made into a string.
  nlohmann::json store = nlohmann::json::parse(text.str(), nullptr, false);
  if (store.is_discarded()) _exit(3);
  // Records the path exactly as the child received it, for seen_program(). The temporary stream
  // closes at the end of the statement, so the text is on disk before _exit.
  std::ofstream(std::string(store_path) + ".seen") << (target ? target : "<unset>");
  nlohmann::json mode = store.value("mode", nlohmann::json::object());
  // The default also fixes the result type: 0LL makes the values long long.
  auto number = [&](const char* k) { return mode.value(k, 0LL); };

  if (number("sleep_ms") > 0) usleep(static_cast<useconds_t>(number("sleep_ms") * 1000));
  if (number("grandchild_ms") > 0) {
    // Something the script started that keeps both output pipes open; with
    // "escape" it leaves the script's process group.
    pid_t pid = fork();
    if (pid == 0) {
      // Leaving the group comes before the .grandchild file is created. Once the wait below sees
      // the file, the process is already out of reach of a kill sent to the group.
      if (mode.value("escape", false)) setsid();
      std::ofstream(std::string(store_path) + ".grandchild") << getpid();
      usleep(static_cast<useconds_t>(number("grandchild_ms") * 1000));
      _exit(0);
    }
    while (!fs::exists(std::string(store_path) + ".grandchild")) usleep(1000);
  }
  // Comes before standard output, so a runner that did not read both pipes at once could block the
  // child here when the pipe fills.
  if (number("stderr_bytes") > 0) write_all(stderr, std::string(number("stderr_bytes"), 'e'));

  std::string out;
  int code = static_cast<int>(number("exit_code"));
  if (mode.contains("raw")) {
    out = mode["raw"].get<std::string>();
  } else {
    nlohmann::json rules = nlohmann::json::array();
    int matched = 0;
    for (const auto& filter : store.value("filters", nlohmann::json::array())) {
      // Ignores ASCII case but does not normalise slashes, so the runner must pass the path with
      // backslashes for a stored program to match.
      if (target == nullptr || lower(filter["program"]) != lower(target)) continue;
      for (const auto& r : filter["rules"]) {
        // Counts rules, not records: one rule with ports UDP and TCP counts once and adds two
        // records. The break leaves only this filter's loop, but matched stays above 512 and the
        // check below discards what was collected.
        if (++matched > 512) break;
        for (const auto& port : r["ports"])
          rules.push_back({{"program", filter["program"]}, {"enabled", r["enabled"]},
                           {"direction", r["direction"]}, {"action", r["action"]},
                           {"profile", r["profile"]}, {"protocol", port},
                           {"policy_source", r["policy_source"]}});
      }
    }
    nlohmann::json result{{"profiles", store.value("profiles", nlohmann::json::array())},
                          {"rules", rules},
                          {"error", mode.value("error", nlohmann::json())}};
    // Gives the same answer as the script's catch block: empty lists, the error key and exit code
    // 1.
    if (matched > 512) {
      result = {{"profiles", nlohmann::json::array()}, {"rules", nlohmann::json::array()},
                {"error", "firewall_query_failed"}};
      code = 1;
    }
    out = result.dump() + "\r\n";
  }
  // Pad (or overflow) to an exact size with JSON whitespace.
  if (auto want = number("stdout_bytes"); want > 0 && static_cast<std::size_t>(want) > out.size())
    out.append(static_cast<std::size_t>(want) - out.size(), ' ');
  write_all(stdout, out);
  // The output is already flushed, so the runner sees full pipes from a child that is still alive.
  if (number("linger_ms") > 0) usleep(static_cast<useconds_t>(number("linger_ms") * 1000));
  _exit(code);
}

// Initialisers at namespace scope run before main, so the linked copy answers and exits without
// reaching the test framework. args[0] is the path the runner started, which ends in the link's
// name.
const bool kStandIn = [] {
  auto args = own_arguments();
  if (!args.empty() && args[0].ends_with("powershell.exe")) act_as_diagnosis_shell(args);
  return false;
}();

constexpr const char* kProgram = "C:\\Apps\\Peer\\peer.exe";

class FirewallQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kStandIn;
    // The process id and the test name keep parallel runs out of each other's folders.
    root_ = fs::temp_directory_path() / ("linkrill-fw-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run would make create_symlink fail, because the link would
    // already exist.
    fs::remove_all(root_);
    fs::create_directories(root_ / "System32/WindowsPowerShell/v1.0");
    // The link names the binary itself, since /proc/self/exe would be resolved anew by whichever
    // process opens it.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), root_ / "System32/WindowsPowerShell/v1.0/powershell.exe");
    store_ = root_ / "store.json";
    setenv("SystemRoot", root_.c_str(), 1);
    setenv("LINKRILL_FIREWALL_STORE", store_.c_str(), 1);
    write_store({});
  }
  void TearDown() override {
    unsetenv("LINKRILL_FIREWALL_STORE");
    unsetenv("SystemRoot");
    fs::remove_all(root_);
  }
  void write_store(nlohmann::json mode) {
    // The first program differs from kProgram only in letter case and must match. The second has a
    // Block rule that must not reach the report. Only Public is disabled and denies local rules;
    // the null on Domain must not count as a denial.
    nlohmann::json store{
        {"profiles",
         {{{"name", "Domain"}, {"enabled", true}, {"allow_local_rules", true}, {"allow_inbound_rules", nullptr},
           {"default_inbound", "NotConfigured"}},
          {{"name", "Public"}, {"enabled", false}, {"allow_local_rules", false}, {"allow_inbound_rules", true},
           {"default_inbound", "Block"}}}},
        {"filters",
         {{{"program", "c:\\apps\\PEER\\peer.EXE"},
           {"rules",
            {{{"enabled", true}, {"direction", "Inbound"}, {"action", "Allow"}, {"profile", "Any"},
              {"policy_source", "Local"}, {"ports", {"UDP", "TCP"}}}}}},
          {{"program", "C:\\Other\\other.exe"},
           {"rules",
            {{{"enabled", true}, {"direction", "Inbound"}, {"action", "Block"}, {"profile", "Any"},
              {"policy_source", "Local"}, {"ports", {"UDP"}}}}}}}},
        {"mode", mode.is_null() ? nlohmann::json::object() : mode}};
    std::ofstream(store_) << store.dump();
  }
  std::string seen_program() {
    std::ifstream in(store_.string() + ".seen");
    std::string s;
    std::getline(in, s);
    return s;
  }

  fs::path root_, store_;
};

// Reduces a result to one word, so that success and each error key can be compared in the same
// table.
std::string outcome(const Result<FirewallReport>& r) { return r ? "report" : r.error().text(); }

TEST_F(FirewallQuery, ReportsTheProgramsRulesWithThePathPassedInTheEnvironment) {
  auto r = run_firewall_query("C:/Apps/Peer/peer.exe");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen_program(), kProgram);  // normalised before it reaches the child
  EXPECT_EQ(r->program, kProgram);
  // One stored rule with two ports becomes two records, in the order of the ports.
  ASSERT_EQ(r->exact_program_rules.size(), 2u);
  EXPECT_EQ(r->exact_program_rules[0].protocol, "UDP");
  EXPECT_EQ(r->exact_program_rules[1].protocol, "TCP");
  EXPECT_EQ(r->disabled_profiles, std::vector<std::string>{"Public"});
  EXPECT_EQ(r->local_policy_denied_profiles, std::vector<std::string>{"Public"});
  // The enabled inbound Allow rule rules out the missing-allow finding, and the other program's
  // Block rule was filtered out, so the denial on Public is all that remains.
  EXPECT_EQ(r->actionable, std::vector<std::string>{"local_rules_denied_by_policy"});
  EXPECT_FALSE(r->query_error);
}

TEST_F(FirewallQuery, OutcomeTable) {
  const long long cap = static_cast<long long>(kOutputCap);
  // In the lingering case the child has no exit status within the 3000 ms limit, so the key must
  // come from the overflow flag set by the reader. The raw "{}" lacks profiles and would give
  // invalid_firewall_json if parsed, which shows that the exit code is looked at first.
  struct Case {
    const char* name;
    nlohmann::json mode;
    std::string expected;
  } cases[] = {
      {"stdout exactly at the cap", {{"stdout_bytes", cap}}, "report"},
      {"stdout one byte over, child exits", {{"stdout_bytes", cap + 1}}, "output_limit"},
      {"stdout one byte over, child keeps running", {{"stdout_bytes", cap + 1}, {"linger_ms", 20000}}, "output_limit"},
      {"stderr exactly at the cap", {{"stderr_bytes", cap}}, "report"},
      {"stderr one byte over", {{"stderr_bytes", cap + 1}}, "output_limit"},
      {"exit code 1", {{"exit_code", 1}}, "firewall_query_failed"},
      {"exit code 1 with valid output is not parsed", {{"exit_code", 1}, {"raw", "{}"}}, "firewall_query_failed"},
      {"nothing printed, exit 0", {{"raw", ""}}, "invalid_firewall_json"},
      {"late but inside the limit", {{"sleep_ms", 200}}, "report"},
  };
  for (const auto& c : cases) {
    write_store(c.mode);
    EXPECT_EQ(outcome(run_firewall_query(kProgram, {std::chrono::milliseconds(3000)})), c.expected) << c.name;
  }
}

TEST_F(FirewallQuery, ScriptErrorWithExitZeroBecomesTheReportsQueryError) {
  write_store({{"error", "partial"}});
  auto r = run_firewall_query(kProgram);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->query_error, "partial");
  // The failure comes first in the list because firewall_findings adds it before the other keys.
  EXPECT_EQ(r->actionable.front(), "firewall_query_failed");
}

TEST_F(FirewallQuery, ChildStillRunningAtTheLimitIsKilled) {
  write_store({{"sleep_ms", 20000}});
  auto start = std::chrono::steady_clock::now();
  // The child sleeps for 20 s against a limit of 300 ms. The 10 s bound below leaves room for a
  // slow machine and still proves that the sleep was cut short.
  auto r = run_firewall_query(kProgram, {std::chrono::milliseconds(300)});
  EXPECT_EQ(outcome(r), "query_timeout");
  // Killed, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// True once `pid` has ended (gone, or a zombie waiting for its reaper).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No stat file means the process has been reaped.
  if (!std::getline(in, stat)) return true;
  // The state letter follows the name in parentheses, and the name may itself hold a parenthesis.
  // In "42 (a) b) Z 1" the last one is the right one, and the letter stands two places after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(FirewallQuery, WhatTheScriptLeftRunningNeitherHoldsTheCallNorOutlivesIt) {
  // The grandchild outlives every limit here by far, so a call that waited
  // for it would show.
  struct Case {
    const char* name;
    bool escape;
    std::chrono::milliseconds limit;
    std::string expected;
  } cases[] = {
      // Its process group ends with the script, so its output is complete. The
      // limit leaves a loaded machine time to run the script itself.
      {"inside the script's group", false, std::chrono::milliseconds(20000), "report"},
      // Out of reach: its pipes are not waited for past the limit.
      {"escaped the group", true, std::chrono::milliseconds(1000), "query_timeout"},
  };
  for (const auto& c : cases) {
    fs::remove(store_.string() + ".grandchild");
    write_store({{"grandchild_ms", 120000}, {"escape", c.escape}});
    auto start = std::chrono::steady_clock::now();
    auto r = run_firewall_query(kProgram, {c.limit, std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    // The bounds come to 40 s and 21 s, both far below the grandchild's 120 s.
    EXPECT_LT(took, c.limit + std::chrono::seconds(20)) << c.name;
    pid_t grandchild = 0;
    std::ifstream(store_.string() + ".grandchild") >> grandchild;
    // Must stop the test before the kill below: kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(grandchild, 0) << c.name;
    if (c.escape) {
      ::kill(grandchild, SIGKILL);  // ours to clean up
    } else {
      // Waits up to 2000 times 10 ms, or 20 s, since the killed process may take a moment to
      // disappear.
      for (int i = 0; i < 2000 && !ended(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(ended(grandchild)) << c.name;
    }
  }
}

TEST_F(FirewallQuery, EnvironmentAndPathFailures) {
  // The path error can show only while the fixture's SystemRoot still leads to a shell, so this
  // case comes before the variable is changed.
  EXPECT_EQ(outcome(run_firewall_query("C:\\a\\..\\peer.exe")), "ambiguous_path_component");
  // The value is absolute, so only the UTF-8 test can refuse it; the byte 0xFF never occurs in
  // valid UTF-8.
  setenv("SystemRoot", "/root-\xff", 1);
  EXPECT_EQ(outcome(run_firewall_query(kProgram)), "system_root_unknown");
  setenv("SystemRoot", "", 1);
  EXPECT_EQ(outcome(run_firewall_query(kProgram)), "system_root_unknown");
  setenv("SystemRoot", "relative/root", 1);
  EXPECT_EQ(outcome(run_firewall_query(kProgram)), "system_root_unknown");
  unsetenv("SystemRoot");
  EXPECT_EQ(outcome(run_firewall_query(kProgram)), "system_root_unknown");
  // This platform's own program paths: without a shell to ask, that is the
  // answer, not the path's form.
  EXPECT_EQ(outcome(run_firewall_query("/usr/bin/peer")), "system_root_unknown");
  // No shell where SystemRoot points, as on this platform in production.
  setenv("SystemRoot", (root_ / "empty").c_str(), 1);
  // The root is absolute and well formed but has no shell below it, so the key changes from an
  // unknown root to a failed spawn.
  EXPECT_EQ(outcome(run_firewall_query(kProgram)), "query_spawn_failed");
  EXPECT_EQ(outcome(run_firewall_query("/usr/bin/peer")), "query_spawn_failed");
}

}  // namespace
}  // namespace linkrill::firewall_diagnostics
