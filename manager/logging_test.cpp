#include "manager/logging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "net/common/log.hpp"

namespace ferrant_gui {
namespace {

// Logs one info and one debug line through the manager's set-up and gives
// what reached the output.
std::string log_two_lines(const char* no_color, const char* filter) {
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  set("NO_COLOR", no_color);
  set(linkrill::log::kFilterVariable, filter);
  std::FILE* out = std::tmpfile();
  init_manager_logging(out);
  auto logger = linkrill::log::get("ferrant_gui::test");
  logger->info("shown");
  logger->debug("hidden");
  linkrill::log::drain_log_sinks();
  std::string text;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  linkrill::log::set_log_sinks({});
  std::fclose(out);
  ::unsetenv("NO_COLOR");
  ::unsetenv(linkrill::log::kFilterVariable);
  return text;
}

TEST(ManagerLogging, FilterDefaultsToInfoAndNoColorTurnsColoursOff) {
  struct Case {
    const char* no_color;
    const char* filter;
    bool colours;
  };
  for (const Case& c : {Case{nullptr, nullptr, true}, Case{"", "not a filter!", true}, Case{"1", nullptr, false}}) {
    std::string text = log_two_lines(c.no_color, c.filter);
    EXPECT_NE(text.find("shown"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.colours) << (c.no_color ? c.no_color : "unset");
  }
}

// Output on a pipe nobody reads: logging goes on at once, the lines that do
// not fit are dropped and counted, and the count is written once the pipe is
// read again.
TEST(ManagerLogging, AFullPipeCostsLinesNeverTheThreadThatLogs) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  init_manager_logging(out);
  // Far more than the pipe holds, plus more than the queue holds.
  auto logging = std::async(std::launch::async, [] {
    auto logger = linkrill::log::get("ferrant_gui::test");
    for (int i = 0; i < 20000; ++i) logger->info("line {} of a log that nobody reads for now", i);
  });
  const bool returned = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Read everything from here on, so that nothing stays stuck either way.
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(returned) << "a log line waited for the pipe";
  logging.wait();
  linkrill::log::drain_log_sinks(std::chrono::seconds(30));
  linkrill::log::set_log_sinks({});
  std::fclose(out);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(text.find("line 0 of"), std::string::npos);
  EXPECT_NE(text.find("日志输出跟不上，丢弃了 "), std::string::npos);
}

}  // namespace
}  // namespace ferrant_gui
