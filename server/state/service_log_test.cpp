/*
 * Checks the line format, the rotation limit, writing from several threads and the installation
 * for the whole process. The format is compared byte for byte, while the rotation tests set the
 * file's size directly or write enough lines to cross the limit once. The installation can happen
 * only once per process, so the last test covers everything about it, including the abort on a
 * second call.
 */
#include "server/state/service_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "net/common/log.hpp"
#include "net/transport/test_support.hpp"

namespace corbel_gui::service_log {
namespace {

using TempDir = linkrill::transport::testing::ScratchDir;
using linkrill::transport::testing::read_text;
using linkrill::transport::testing::write_text;
namespace fs = std::filesystem;

// Line ends are dropped, and an empty file gives no lines at all.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ServiceLog, LineFormat) {
  using namespace std::chrono;
  // 2026-01-02T03:04:05.678901Z
  const system_clock::time_point t{seconds(1767323045) + microseconds(678901)};
  struct Case {
    spdlog::level::level_enum level;
    const char* line;
  };
  const Case cases[] = {
      {spdlog::level::info, "2026-01-02T03:04:05.678901Z  INFO 服务已启动 port=1\n"},
      {spdlog::level::warn, "2026-01-02T03:04:05.678901Z  WARN 服务已启动 port=1\n"},
      {spdlog::level::err, "2026-01-02T03:04:05.678901Z ERROR 服务已启动 port=1\n"},
      {spdlog::level::critical, "2026-01-02T03:04:05.678901Z ERROR 服务已启动 port=1\n"},
      {spdlog::level::debug, "2026-01-02T03:04:05.678901Z DEBUG 服务已启动 port=1\n"},
      {spdlog::level::trace, "2026-01-02T03:04:05.678901Z TRACE 服务已启动 port=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(t, c.level, "服务已启动 port=1"), c.line);
  // The blank after the level stays even when the message is empty.
  EXPECT_EQ(format_log_line(system_clock::time_point{}, spdlog::level::info, ""), "1970-01-01T00:00:00.000000Z  INFO \n");
}

TEST(ServiceLog, RotatesOnlyAboveTheLimit) {
  TempDir dir;
  const fs::path log = dir.path() / "service.log", old = dir.path() / "service.log.old";
  RotatingLogWriter writer(log);

  // Exactly at the limit: the line is appended.
  write_text(log, "");
  // Growing the file by truncate gives it the exact size without writing 2 MiB.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kRotateBytes)), 0);
  ASSERT_TRUE(writer.write_line("a\n"));
  EXPECT_FALSE(fs::exists(old));
  // The two bytes added are "a" and the line end; the file is now over the limit, but that counts
  // only at the next line.
  EXPECT_EQ(fs::file_size(log), kRotateBytes + 2);

  // One byte over (an older copy exists already): rotated, and replaced.
  write_text(old, "older copy\n");
  // A reader holding the file open does not stop rotation or appends.
  int reader = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // Cuts the file from two bytes over the limit to one, the smallest size that must rotate.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kRotateBytes + 1)), 0);
  ASSERT_TRUE(writer.write_line("b\n"));
  // The size shows that the older copy was replaced and that the new line did not go into the file
  // being rotated.
  EXPECT_EQ(fs::file_size(old), kRotateBytes + 1);
  EXPECT_EQ(read_text(log), "b\n");
  // The fresh file holds two bytes, so this line must follow without another rotation.
  ASSERT_TRUE(writer.write_line("c\n"));
  ::close(reader);
  EXPECT_EQ(read_text(log), "b\nc\n");

  ASSERT_TRUE(writer.write_line(""));
  EXPECT_EQ(read_text(log), "b\nc\n");
}

TEST(ServiceLog, WriteIntoMissingFolderFails) {
  TempDir dir;
  RotatingLogWriter writer(dir.path() / "gone" / "service.log");
  // The writer creates its file but not the folder for it.
  EXPECT_FALSE(writer.write_line("x\n"));
}

TEST(ServiceLog, ManyThreadsAcrossTheLimitRotateOnceAndLoseNothing) {
  TempDir dir;
  const fs::path log = dir.path() / "service.log", old = dir.path() / "service.log.old";
  auto writer = std::make_shared<RotatingLogWriter>(log);
  auto sink = make_service_log_sink(writer);
  // 32,000 lines of about 100 bytes each, enough to pass the limit once but not twice.
  constexpr int kThreads = 8, kLines = 4000;
  const std::string pad(60, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a logger of its own on the shared sink, which does no locking, so only the
      // writer's lock keeps the lines apart.
      spdlog::logger logger("corbel_gui::test", sink);
      for (int i = 0; i < kLines; ++i) logger.info("{} {} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();

  // About 3 MiB in all: one rotation; a second one would have put a short
  // fresh file in place of the older copy and lost its lines.
  ASSERT_TRUE(fs::exists(old));
  EXPECT_GT(fs::file_size(old), kRotateBytes);
  // The file is rotated at the first line after it passes the limit, so it exceeds it by less than
  // one line, here at most 102 bytes.
  EXPECT_LT(fs::file_size(old), kRotateBytes + 200);
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& file : {old, log}) {
    for (const auto& line : lines_of(file)) {
      ++total;
      // The stamp and its blank fill columns 0 to 27 and the level and its blank 28 to 33, so the
      // message starts at 34. Cutting there leaves the thread and line numbers, which make each
      // line unique.
      ASSERT_TRUE(line.find(" INFO ") == 28) << line;
      seen.insert(line.substr(34));
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
  // The total finds lost or broken lines; the set finds a line written twice in place of another.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Once per process, so one test covers the installation and the filter.
TEST(ServiceLog, InstallSendsEveryModuleToTheFileWithTheEnvironmentsFilter) {
  TempDir dir;
  auto before = linkrill::log::get("linkrill::demux");  // made before installing
  ::setenv("VANTREL_LOG", "info,corbel_gui::service_core=debug", 1);
  // The filter is read from the environment during this call, so the variable can be removed right
  // after it.
  install_service_logging(dir.path());
  ::unsetenv("VANTREL_LOG");

  before->info("from an older logger");
  linkrill::log::get("corbel_gui::service_core")->debug("core debug");
  // Must not appear: only service_core is set to debug and the rest stays at info, which is why
  // five events give four lines.
  linkrill::log::get("linkrill::server")->debug("server debug");
  linkrill::log::get("linkrill::server")->warn("server warn");
  spdlog::error("default logger");
  // The lines are written on the queue's own thread, so the file may be incomplete until the queue
  // is drained.
  linkrill::log::drain_log_sinks();

  auto lines = lines_of(dir.path() / "service.log");
  ASSERT_EQ(lines.size(), 4u) << read_text(dir.path() / "service.log");
  EXPECT_TRUE(lines[0].ends_with("Z  INFO from an older logger"));
  EXPECT_TRUE(lines[1].ends_with("Z DEBUG core debug"));
  EXPECT_TRUE(lines[2].ends_with("Z  WARN server warn"));
  EXPECT_TRUE(lines[3].ends_with("Z ERROR default logger"));
  // The time differs from run to run, so only the length is compared; it is the same for any stamp
  // with a four-digit year.
  EXPECT_EQ(lines[0].size(), std::string("2026-01-02T03:04:05.678901Z  INFO from an older logger").size());

  // The call runs in a child process, so its abort does not end the test run.
  EXPECT_DEATH(install_service_logging(dir.path()), "installed twice");
}

}  // namespace
}  // namespace corbel_gui::service_log
