/*
 * Builds a coloured or plain sink with its line format, takes the filter from the environment and
 * installs the sink behind a queue.
 */
#include "manager/logging.hpp"

#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "net/common/log.hpp"

namespace ferrant_gui {

bool colours_wanted() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void init_manager_logging(std::FILE* out) {
  // The mode is never automatic, so a pipe or a file gets colour codes too unless NO_COLOR forbids
  // them.
  auto mode = colours_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(out, mode);
  // The literal Z is true only together with the utc argument.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  linkrill::log::set_log_filter(linkrill::log::filter_from_environment());
  // Queued: a terminal or pipe that stops reading costs lines, never a
  // thread that logs.
  linkrill::log::set_log_sinks({std::make_shared<linkrill::log::QueuedSink>(std::move(sink))});
}

}  // namespace ferrant_gui
