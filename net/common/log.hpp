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

#include <spdlog/sinks/sink.h>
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

// A sink that never holds the thread that logs: each line is copied into a
// bounded queue and written to `inner` (and flushed) by a thread of its own.
// When the queue is full (a pipe nobody reads, a disk that hangs) the line is
// dropped and counted, and the count goes out as a line of its own once the
// writer gets through again. Destroying it writes what is queued, waiting
// no longer than `kDrainBound` for a writer that is stuck.
class QueuedSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::chrono::seconds kDrainBound{2};

  explicit QueuedSink(spdlog::sink_ptr inner, std::size_t capacity = kDefaultCapacity);
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  // Never waits: the writer flushes after every batch it writes.
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Lines dropped so far.
  std::uint64_t dropped() const;
  // Waits up to `bound` until everything queued so far is written; whether
  // it was.
  bool drain(std::chrono::nanoseconds bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits up to `bound` for the queued sinks now installed to write what they
// hold (at exit, and in tests that read what was logged).
void drain_log_sinks(std::chrono::nanoseconds bound = QueuedSink::kDrainBound);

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
