// The service log "service.log" in the data folder: one plain line per event
// (UTC time stamp, level right-aligned in five, message; no target, no
// colour), rotated to "service.log.old" once it outgrows 2 MiB. Installing
// it points every module's logger of the process at this one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "net/common/error.hpp"
#include "platform/process.hpp"

namespace corbel_gui::service_log {

using linkrill::Result;

inline constexpr std::string_view kLogFileName = "service.log";
inline constexpr std::string_view kOldLogFileName = "service.log.old";
// A file larger than this is rotated before the next line; one of exactly
// this size is not.
inline constexpr std::uint64_t kRotateBytes = 2'097'152;

// "2026-01-02T03:04:05.678901Z  INFO message\n".
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message);

// Appends whole lines to one file, opening and closing it for every line so
// that other processes can read it and the rotation can happen between any
// two lines. One lock covers size check, rename and append, so lines from
// many threads never interleave and never rotate twice in a row. The file's
// folder is opened once (folder::open_data_folder: as root only one that
// root alone can change) and everything happens relative to it; a link in
// the file's place is refused, and the file is kept at mode 0644.
class RotatingLogWriter {
 public:
  explicit RotatingLogWriter(std::filesystem::path path, std::uint64_t rotate_bytes = kRotateBytes);

  const std::filesystem::path& path() const { return path_; }
  // An empty line is not written. Rotation failures are ignored.
  Result<void> write_line(std::string_view line);

 private:
  std::filesystem::path path_;
  std::filesystem::path old_path_;
  std::uint64_t rotate_bytes_;
  std::mutex mutex_;
  linkrill::platform::Fd folder_;  // opened at the first line that needs it
};

// A sink for the module loggers: formats each event as above and hands it
// to a writer; a line that cannot be written is dropped.
spdlog::sink_ptr make_service_log_sink(std::shared_ptr<RotatingLogWriter> writer);

// Points every logger of the process at "service.log" in `data_dir`, with
// the level filter of VANTREL_LOG ("info" when unset or invalid). Once per
// process: a second call is a programming error and aborts.
void install_service_logging(const std::filesystem::path& data_dir);

}  // namespace corbel_gui::service_log
