/*
 * Checks how filter text becomes levels, how live loggers follow a new filter or new sinks, and
 * how the rate limiter counts. The logger tests change state that belongs to the whole process, so
 * they put back the default filter and remove their sinks before they end. The environment tests
 * likewise unset the variable they set.
 */
#include "net/common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

namespace linkrill::log {
namespace {

// Each row parses a filter and asks for the level of one target. The rows with the same two
// directives in both orders show that the longer match wins wherever it stands.
TEST(LogFilter, Levels) {
  struct Case {
    std::string filter;
    std::string target;
    Level expected;
  };
  const Case cases[] = {
      {"", "linkrill::demux", Level::info},
      {"debug", "linkrill::demux", Level::debug},
      {"WARN", "linkrill::demux", Level::warn},
      {"Warning", "x", Level::warn},
      {"off", "x", Level::off},
      {"error,linkrill::demux=trace", "linkrill::demux", Level::trace},
      {"error,linkrill::demux=trace", "linkrill::stun", Level::err},
      // A target covers its children, not names that merely start the same.
      {"linkrill::demux=debug", "linkrill::demux::recv", Level::debug},
      {"linkrill::demux=debug", "linkrill::demuxer", Level::info},
      {"linkrill=warn,linkrill::quic=debug", "linkrill::quic::stream", Level::debug},
      {"linkrill::quic=debug,linkrill=warn", "linkrill::quic::stream", Level::debug},
      {"linkrill::quic=debug,linkrill=warn", "linkrill::stun", Level::warn},
      {"linkrill::stun", "linkrill::stun", Level::trace},
      {" linkrill::stun = error , debug ,", "linkrill::stun", Level::err},
      {" linkrill::stun = error , debug ,", "other", Level::debug},
      {"linkrill::stun=info,linkrill::stun=error", "linkrill::stun", Level::err},
  };
  for (const auto& c : cases) {
    auto filter = parse_log_filter(c.filter);
    // Must stop the test on failure, since the next line dereferences the filter.
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " for " << c.target;
  }
}

// Covers a space inside a name, an unknown level, an empty target, an empty level, a second `=`, a
// good directive followed by a bad one, and a character that targets may not contain.
TEST(LogFilter, BadDirectivesAreRefused) {
  for (std::string_view bad : {"debug info", "linkrill::demux=loud", "=debug", "linkrill::demux=", "a=b=c",
                               "debug,linkrill demux", "foo/bar"}) {
    EXPECT_FALSE(parse_log_filter(bad).has_value()) << bad;
  }
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  ::unsetenv(kFilterVariable);
  EXPECT_EQ(filter_from_environment().level_for("linkrill::demux"), Level::info);
  ::setenv(kFilterVariable, "warn,linkrill::demux=debug", 1);
  EXPECT_EQ(filter_from_environment().level_for("linkrill::demux"), Level::debug);
  EXPECT_EQ(filter_from_environment().level_for("linkrill::stun"), Level::warn);
  // One bad directive spoils the whole filter.
  ::setenv(kFilterVariable, "warn,linkrill::demux=loud", 1);
  EXPECT_EQ(filter_from_environment().level_for("linkrill::demux"), Level::info);
  // Keeping the valid first half would have given warn here.
  EXPECT_EQ(filter_from_environment().level_for("linkrill::stun"), Level::info);
  ::unsetenv(kFilterVariable);
}

TEST(Loggers, OnePerTargetWithLevelsAndSinksSwappedLive) {
  set_log_filter(*parse_log_filter("warn,linkrill::test_a=debug"));
  auto a = get("linkrill::test_a");
  auto b = get("linkrill::test_b");
  // Compares pointers: the second call must return the same logger, not an equal one.
  EXPECT_EQ(get("linkrill::test_a"), a);
  EXPECT_EQ(a->name(), "linkrill::test_a");
  EXPECT_EQ(a->level(), Level::debug);
  EXPECT_EQ(b->level(), Level::warn);

  std::ostringstream first, second;
  set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(first)});
  a->debug("one");
  // Logger b is at warn, so this line is stopped by the logger before it reaches a sink.
  b->info("hidden");
  set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(second)});
  b->warn("two");
  EXPECT_NE(first.str().find("[linkrill::test_a] [debug] one"), std::string::npos) << first.str();
  EXPECT_EQ(first.str().find("hidden"), std::string::npos);
  EXPECT_EQ(first.str().find("two"), std::string::npos);
  // spdlog writes the level warn as "warning" in its default pattern.
  EXPECT_NE(second.str().find("[linkrill::test_b] [warning] two"), std::string::npos) << second.str();

  // A new filter reaches loggers made earlier.
  set_log_filter({});
  EXPECT_EQ(a->level(), Level::info);
  EXPECT_EQ(b->level(), Level::info);
  // The installed sink refers to a local stream, so it has to be removed before that stream is
  // destroyed.
  set_log_sinks({});
}

TEST(Loggers, InitTakesTheEnvironmentAndCoversClonesOfTheDefault) {
  ::setenv(kFilterVariable, "linkrill::test_env=debug", 1);
  init_logging();
  ::unsetenv(kFilterVariable);
  EXPECT_EQ(get("linkrill::test_env")->level(), Level::debug);
  EXPECT_EQ(get("linkrill::test_other")->level(), Level::info);
  std::ostringstream out;
  // Replaces the queued sink that init_logging installed. This one writes in the calling thread,
  // so the text can be read right away without draining.
  set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  // The clone shares the default logger's sink, which is the registry's own, so it follows the
  // swap made after init_logging.
  spdlog::default_logger()->clone("linkrill::cloned")->warn("via clone");
  EXPECT_NE(out.str().find("via clone"), std::string::npos);
  set_log_filter({});
  set_log_sinks({});
}

// Passes its own time points, so the test needs no sleeping and the limits can be hit exactly.
TEST(RateLimited, OnePerPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  RateLimited limit(5s);
  const RateLimited::TimePoint t0{};
  EXPECT_EQ(limit.allow(t0), 0u);
  EXPECT_FALSE(limit.allow(t0 + 1s).has_value());
  // One millisecond short of the period is still held back, making two.
  EXPECT_FALSE(limit.allow(t0 + 4999ms).has_value());
  EXPECT_EQ(limit.suppressed(), 2u);
  // Exactly one period later a message passes, reports the two held back and resets the count.
  EXPECT_EQ(limit.allow(t0 + 5s), 2u);
  EXPECT_EQ(limit.suppressed(), 0u);
  // The period runs from the last message that went out.
  EXPECT_FALSE(limit.allow(t0 + 9s).has_value());
  // Five seconds after the message at 5s, with only the one at 9s held back in between.
  EXPECT_EQ(limit.allow(t0 + 10s), 1u);
  // A long quiet time adds nothing to the count.
  EXPECT_EQ(limit.allow(t0 + 60s), 0u);
}

}  // namespace
}  // namespace linkrill::log
