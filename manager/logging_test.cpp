#include "manager/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
  logger->flush();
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

}  // namespace
}  // namespace ferrant_gui
