// Logging: one spdlog logger per target ("linkrill::demux", ...), levels
// from the VANTREL_LOG filter, sinks that can be swapped while running, and
// a limiter for warnings that could otherwise flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "net/common/error.hpp"

namespace linkrill::log {

using Level = spdlog::level::level_enum;

inline constexpr const char* kFilterVariable = "VANTREL_LOG";

// Comma-separated directives: a level alone sets the default; `target=level`
// sets the level of that target and of its `::` children; a bare target
// means trace. The longest matching target wins.
struct LogFilter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;

  Level level_for(std::string_view target) const;
};

Result<LogFilter> parse_log_filter(std::string_view text);

// VANTREL_LOG read and parsed; unset or unparsable gives info for everything.
LogFilter filter_from_environment();

// Applies the environment's filter and logs to standard output.
void init_logging();

// Replaces the filter; loggers already made take their new levels.
void set_log_filter(LogFilter filter);

// Replaces where every logger writes, existing loggers included.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

// The logger of `target`, made on first use with the filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Lets one message through per period and counts the ones held back.
class RateLimited {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RateLimited(std::chrono::nanoseconds period = std::chrono::seconds(5)) : period_(period) {}

  // When a message may go out at `now`: the number held back since the
  // previous one that went out. Otherwise nothing, and this one is counted.
  std::optional<uint64_t> allow(TimePoint now);
  std::optional<uint64_t> allow() { return allow(std::chrono::steady_clock::now()); }

  // Held back since the last message that went out.
  uint64_t suppressed() const;

 private:
  std::chrono::nanoseconds period_;
  mutable std::mutex mutex_;
  std::optional<TimePoint> last_;
  uint64_t suppressed_ = 0;
};

}  // namespace linkrill::log
