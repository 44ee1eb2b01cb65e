#include "net/common/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace linkrill::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

bool matches(std::string_view target, std::string_view directive) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Every logger writes to this one sink; swapping its children under its own
// lock is what makes set_log_sinks safe while other threads log.
class Registry {
 public:
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink_->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }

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
    for (auto& [target, logger] : loggers_) logger->set_level(filter_.level_for(target));
  }

  void set_sinks(std::vector<spdlog::sink_ptr> sinks) { sink_->set_sinks(std::move(sinks)); }

  const std::shared_ptr<spdlog::sinks::dist_sink_mt>& sink() const { return sink_; }

 private:
  std::mutex mutex_;
  LogFilter filter_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Level LogFilter::level_for(std::string_view target) const {
  Level level = default_level;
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
    if (!directive.empty()) {
      std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.default_level = *level;
        } else if (valid_target(directive)) {
          filter.targets.emplace_back(std::string(directive), Level::trace);
        } else {
          return fail(ErrorKind::InvalidInput, "invalid log directive `" + std::string(directive) + "`");
        }
      } else {
        std::string_view target = trim(directive.substr(0, eq));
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
  registry().set_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  // Loggers cloned from spdlog's default one write to the same place.
  auto fallback = std::make_shared<spdlog::logger>("", registry().sink());
  fallback->flush_on(Level::trace);
  spdlog::set_default_logger(std::move(fallback));
}

void set_log_filter(LogFilter filter) { registry().set_filter(std::move(filter)); }

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) { registry().set_sinks(std::move(sinks)); }

std::shared_ptr<spdlog::logger> get(std::string_view target) { return registry().get(target); }

std::optional<uint64_t> RateLimited::allow(TimePoint now) {
  std::lock_guard lock(mutex_);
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
