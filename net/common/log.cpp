/*
 * Turns filter text into log levels, hands out one logger per target and moves the slow writing to
 * a background thread. A line passes its logger's level check, goes to the one fan-out sink that
 * all of the registry's loggers share, and from there to the installed sinks. A QueuedSink among
 * them only queues the line, and its writer thread passes it on to the inner sink. The registry is
 * shared by the whole process, so a new filter or a new set of sinks reaches loggers that callers
 * already hold.
 */
#include "net/common/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/fmt/fmt.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace linkrill::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, so the result does not depend on the locale. A word that is no level
// gives nullopt, and parse_log_filter then tries a bare one as a target name.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// Spaces, `=` and `/` are refused, so a directive with a missing comma, such as "debug info", is
// an error and not an odd target.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// What follows the directive must be nothing or start with "::". For "linkrill::demux", the target
// "linkrill::demuxer" leaves "er" and does not match.
bool matches(std::string_view target, std::string_view directive) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Every logger writes to this one sink; swapping its children under its own
// lock is what makes set_log_sinks safe while other threads log.
class Registry {
 public:
  // Starts with a plain stdout sink, so loggers work even before init_logging is called.
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink_->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }

  // The lock spans the lookup and the insert, so two threads asking for a new target at once get
  // the same logger.
  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink_);
    logger->set_level(filter_.level_for(target));
    // Lines reach the file or terminal at once, so nothing is lost on a crash.
    logger->flush_on(Level::trace);
    loggers_.emplace(std::string(target), logger);
    return logger;
  }

  void set_filter(LogFilter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
    // Runs under the lock that get() takes, so a logger being made meanwhile either is in the map
    // here or is created with the new filter.
    for (auto& [target, logger] : loggers_) logger->set_level(filter_.level_for(target));
  }

  // Picks out the QueuedSinks so that drain_log_sinks can find them later. One wrapped inside
  // another sink is not seen by the cast and so is not drained.
  void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    std::vector<std::shared_ptr<QueuedSink>> queued;
    for (const auto& s : sinks)
      if (auto q = std::dynamic_pointer_cast<QueuedSink>(s)) queued.push_back(std::move(q));
    {
      std::lock_guard lock(mutex_);
      queued_ = std::move(queued);
    }
    sink_->set_sinks(std::move(sinks));
  }

  // Returns a copy, so a caller can wait on the sinks without holding the mutex and blocking
  // get().
  std::vector<std::shared_ptr<QueuedSink>> queued() {
    std::lock_guard lock(mutex_);
    return queued_;
  }

  const std::shared_ptr<spdlog::sinks::dist_sink_mt>& sink() const { return sink_; }

 private:
  // Guards the filter, the logger map and the queued list. The pointer sink_ is set once in the
  // constructor, which is why sink() reads it without the lock.
  std::mutex mutex_;
  LogFilter filter_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  std::vector<std::shared_ptr<QueuedSink>> queued_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Level LogFilter::level_for(std::string_view target) const {
  Level level = default_level;
  // Length of the best match so far. All matches are prefixes of the same target, so two of equal
  // length are the same directive. With "linkrill=warn,linkrill::quic=debug", the target
  // "linkrill::quic::stream" matches lengths 8 and 14 and gets debug.
  std::size_t best = 0;
  bool found = false;
  for (const auto& [directive, directive_level] : targets) {
    // ">=" so that a later directive for the same target replaces an earlier one.
    if (matches(target, directive) && (!found || directive.size() >= best)) {
      level = directive_level;
      best = directive.size();
      found = true;
    }
  }
  return level;
}

Result<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    // Empty pieces are skipped, so empty text or a trailing comma is valid and leaves the defaults
    // as they are.
    if (!directive.empty()) {
      std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        // A level name is tried first, so a bare "debug" sets the default and never names a
        // target.
        if (auto level = parse_level(directive)) {
          filter.default_level = *level;
        } else if (valid_target(directive)) {
          filter.targets.emplace_back(std::string(directive), Level::trace);
        } else {
          return fail(ErrorKind::InvalidInput, "invalid log directive `" + std::string(directive) + "`");
        }
      } else {
        std::string_view target = trim(directive.substr(0, eq));
        // Splits at the first `=` only: "a=b=c" gives the level text "b=c", which does not parse.
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (!valid_target(target) || !level)
          return fail(ErrorKind::InvalidInput, "invalid log directive `" + std::string(directive) + "`");
        filter.targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr) return {};
  auto filter = parse_log_filter(value);
  return filter ? *std::move(filter) : LogFilter{};
}

void init_logging() {
  registry().set_filter(filter_from_environment());
  // Standard output is wrapped in a queue, so a reader that stops does not block the threads that
  // log.
  registry().set_sinks({std::make_shared<QueuedSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>())});
  // Loggers cloned from spdlog's default one write to the same place.
  auto fallback = std::make_shared<spdlog::logger>("", registry().sink());
  fallback->flush_on(Level::trace);
  spdlog::set_default_logger(std::move(fallback));
}

void set_log_filter(LogFilter filter) { registry().set_filter(std::move(filter)); }

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) { registry().set_sinks(std::move(sinks)); }

std::shared_ptr<spdlog::logger> get(std::string_view target) { return registry().get(target); }

void drain_log_sinks(std::chrono::nanoseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // All sinks share one deadline: each gets the time the earlier ones left over. Once that is zero
  // or less, drain only checks whether its sink is already done.
  for (const auto& q : registry().queued()) (void)q->drain(until - std::chrono::steady_clock::now());
}

// The writer thread owns the state with the sink, so that a writer still
// stuck when the sink goes (detached then) touches nothing freed.
struct QueuedSink::State {
  spdlog::sink_ptr inner;
  std::size_t capacity;
  // Guards the queue, the counters and `stop`. It is not held during calls into `inner`.
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<spdlog::details::log_msg_buffer> lines;
  std::size_t bytes = 0;  // of the lines' texts
  std::uint64_t dropped = 0;
  // Drops not announced yet. The writer resets this, while `dropped` only grows.
  std::uint64_t unreported = 0;
  std::uint64_t queued_total = 0;   // lines taken into the queue so far
  std::uint64_t written_total = 0;  // ... and handed to the inner sink
  bool stop = false;

  // Takes the whole queue in one swap and writes it unlocked, so log() never waits for a slow
  // inner sink. Stopping ends the loop only once no lines and no unreported drops are left.
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      work.wait(lk, [&] { return stop || !lines.empty() || unreported > 0; });
      if (lines.empty() && unreported == 0) break;  // stopping, nothing left
      std::deque<spdlog::details::log_msg_buffer> batch;
      batch.swap(lines);
      // The batch no longer counts towards the limits, so while it is being written a further full
      // queue can build up.
      bytes = 0;
      const std::uint64_t lost = std::exchange(unreported, 0);
      lk.unlock();
      for (const auto& msg : batch) write(msg);
      if (lost > 0) {
        const std::string text = fmt::format("日志输出跟不上，丢弃了 {} 行", lost);
        // The message only points at `text`, which therefore has to outlive this call. The notice
        // bypasses the queue and is not counted in written_total.
        write(spdlog::details::log_msg("linkrill::log", Level::warn, text));
      }
      // An exception leaving the thread's function would end the process.
      try {
        inner->flush();
      } catch (...) {
      }
      lk.lock();
      // Counted only after the flush, so a successful drain means the lines were flushed too.
      // Lines that failed count as well, or drain would wait for them in vain.
      written_total += batch.size();
      idle.notify_all();
    }
  }

  void write(const spdlog::details::log_msg& msg) {
    try {
      // A spdlog sink's log() does not check the sink's own level, so it is checked here.
      if (inner->should_log(msg.level)) inner->log(msg);
    } catch (...) {
      // A sink that fails costs its line.
    }
  }
};

QueuedSink::QueuedSink(spdlog::sink_ptr inner, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
  // With a capacity of zero every line would be dropped.
  state_->capacity = std::max<std::size_t>(capacity, 1);
  std::thread([s = state_] { s->run(); }).detach();
}

// Gives the writer a bounded time, then sets `stop` without joining. A writer that gets through
// later still writes what is left and then ends.
QueuedSink::~QueuedSink() {
  (void)drain(kDrainBound);
  std::lock_guard lk(state_->mu);
  state_->stop = true;
  state_->work.notify_all();
}

void QueuedSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lk(state_->mu);
  // Bounded in bytes too: a few long lines (names a peer chose) cost what
  // many short ones would.
  constexpr std::size_t kMaxQueuedBytes = 4 << 20;
  if (state_->lines.size() >= state_->capacity || state_->bytes + msg.payload.size() > kMaxQueuedBytes) {
    ++state_->dropped;
    ++state_->unreported;
  } else {
    state_->bytes += msg.payload.size();
    // The buffer copies the name and text, since `msg` only refers to memory of the caller.
    state_->lines.emplace_back(msg);
    ++state_->queued_total;
  }
  // Also needed after a drop, because unreported drops alone are enough to wake the writer.
  state_->work.notify_one();
}

// Goes straight to `inner`, perhaps while the writer is using it, so `inner` must do its own
// locking, as spdlog's _mt sinks do. Lines still queued are formatted when written and can come
// out in the new pattern.
void QueuedSink::set_pattern(const std::string& pattern) { state_->inner->set_pattern(pattern); }

void QueuedSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  state_->inner->set_formatter(std::move(formatter));
}

std::uint64_t QueuedSink::dropped() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

bool QueuedSink::drain(std::chrono::nanoseconds bound) {
  std::unique_lock lk(state_->mu);
  // Fixed at the start, so lines queued during the wait do not prolong it. With 10 queued and 7
  // written, it waits for 10 even if an eleventh arrives.
  const std::uint64_t target = state_->queued_total;
  return state_->idle.wait_for(lk, bound, [&] {
    return state_->written_total >= target && state_->unreported == 0;
  });
}

std::optional<uint64_t> RateLimited::allow(TimePoint now) {
  std::lock_guard lock(mutex_);
  // The first call passes because last_ is empty. A gap of exactly one period passes too.
  if (last_ && now - *last_ < period_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(suppressed_, 0);
}

uint64_t RateLimited::suppressed() const {
  std::lock_guard lock(mutex_);
  return suppressed_;
}

}  // namespace linkrill::log
