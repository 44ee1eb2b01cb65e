// Tests only: everything the loggers write while a LogCapture lives, one
// message per line without decoration.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "net/common/log.hpp"

namespace linkrill::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    log::set_log_sinks({sink_});
  }
  ~LogCapture() { log::set_log_sinks({}); }
  std::string text() {
    sink_->flush();
    std::lock_guard<std::mutex> g(mutex_);
    return out_.str();
  }

 private:
  std::mutex mutex_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace linkrill::testing
