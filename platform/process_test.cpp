#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace linkrill::platform {
namespace {

Child sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  auto child = Child::spawn({"/bin/sh", {"-c", script}, std::move(env)});
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

struct Output {
  std::string out, err;
};

Output drain(Child& child, std::size_t cap = 1 << 20) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  EXPECT_TRUE(out && err);
  std::string err_text;
  std::thread t([&] { err_text = read_up_to(std::move(*err), cap).value(); });
  std::string out_text = read_up_to(std::move(*out), cap).value();
  t.join();
  return {out_text, err_text};
}

TEST(Process, CapturesBothStreamsExitCodeAndExtraEnvironment) {
  setenv("LINKRILL_INHERITED", "kept", 1);
  setenv("LINKRILL_REPLACED", "old", 1);
  Child child = sh("printf '%s|%s|%s' \"$LINKRILL_INHERITED\" \"$LINKRILL_REPLACED\" \"$LINKRILL_EXTRA\"; "
                   "echo oops >&2; "
                   // Standard input is the null device: read sees its end at once.
                   "if read line; then echo got-input >&2; fi; exit 3",
                   {{"LINKRILL_REPLACED", "new"}, {"LINKRILL_EXTRA", "a b\\c"}});
  Output o = drain(child);
  EXPECT_EQ(o.out, "kept|new|a b\\c");
  EXPECT_EQ(o.err, "oops\n");
  auto st = child.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
  // Asking again after the reap gives the same answer.
  EXPECT_EQ(child.try_wait().value()->code, 3);
}

TEST(Process, OnlyTheThreeStandardDescriptorsReachTheChild) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately inheritable
  Child child = sh("ls /proc/self/fd");
  Output o = drain(child);
  close(fds[0]);
  close(fds[1]);
  // 0, 1, 2 and the descriptor ls uses for the listing itself.
  EXPECT_EQ(o.out, "0\n1\n2\n3\n");
}

TEST(Process, TryWaitKillAndReap) {
  Child child = sh("sleep 30 & wait");
  auto early = child.try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child.kill());
  // The grandchild (sleep) dies with its group, so the pipes close.
  Output o = drain(child);
  auto st = child.wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->code.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(child.kill());  // after the reap: nothing to do
}

TEST(Process, ReadUpToStopsAtTheCap) {
  Child child = sh("head -c 100000 /dev/zero");
  auto out = child.take_stdout();
  auto text = read_up_to(std::move(*out), 4097);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4097u);
  EXPECT_TRUE(child.wait());
}

TEST(Process, MissingProgramFailsToSpawn) {
  auto child = Child::spawn({"/nonexistent/program", {}, {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ErrorKind::NotFound);
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    Child child = sh("sleep 30");
    pid = child.pid();
  }
  // Reaped: the pid no longer names our child.
  EXPECT_NE(waitpid(pid, nullptr, WNOHANG), 0);
}

TEST(Process, ADetachedLaunchIsNoChildOfOursAndGetsNoDescriptorOfOurs) {
  char dir_template[] = "/tmp/linkrill-detached-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately inheritable
  // Writes its parent, its session leadership and its descriptors, then
  // lingers: nobody here waits for it.
  ASSERT_TRUE(launch_detached({"/bin/sh",
                               {"-c",
                                "ls /proc/self/fd > \"$0.fds\"; echo \"$PPID $(ps -o sid= -p $$) $$\" > \"$0.tmp\"; "
                                "mv \"$0.tmp\" \"$0\"; sleep 2",
                                dir + "/seen"},
                               {}}));
  close(fds[0]);
  close(fds[1]);
  std::string line;
  for (int i = 0; i < 2000 && line.empty(); ++i) {
    std::ifstream in(dir + "/seen");
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::istringstream words(line);
  std::string parent, sid, self;
  words >> parent >> sid >> self;
  EXPECT_NE(parent, std::to_string(getpid())) << line;
  EXPECT_EQ(sid, self) << "leads a session of its own: " << line;
  std::ifstream fds_in(dir + "/seen.fds");
  std::string fd_list((std::istreambuf_iterator<char>(fds_in)), {});
  // 0, 1, 2 and the descriptor ls uses for the listing itself.
  EXPECT_EQ(fd_list, "0\n1\n2\n3\n");
  // Nothing is left for us to reap, now or when it ends.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  std::filesystem::remove_all(dir);

  auto missing = launch_detached({"/nonexistent/opener", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
}

// A detached program gets its arguments as they are, never as shell text,
// and leaves no child of ours behind, reaped or not.
TEST(Process, ADetachedProgramRunsOnItsOwnWithItsArgumentsIntact) {
  char tmpl[] = "/tmp/linkrill-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto program = dir / "record";
  const auto out = dir / "args.txt";
  std::ofstream(program) << "#!/bin/sh\nsleep 0.2\nfor a in \"$@\"; do echo \"$a\"; done > " << out.string()
                         << ".tmp\nmv " << out.string() << ".tmp " << out.string() << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string nasty = "$(touch " + (dir / "pwned").string() + ")";
  ASSERT_TRUE(launch_detached({program, {"a b", nasty, "'"}, {}}));
  // Still running, yet not our child.
  int st = 0;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(), "a b\n" + nasty + "\n'\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace linkrill::platform
