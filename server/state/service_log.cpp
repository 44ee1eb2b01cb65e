/*
 * Turns log events into text lines and appends them to a file that is renamed away when it grows
 * too large. After install_service_logging an event goes from its logger into a queue, and on the
 * queue's thread through ServiceLogSink and format_log_line to RotatingLogWriter::write_line. The
 * writer keeps only the folder open between lines and looks at the file afresh for each one. Its
 * errors end in the sink, which has nowhere to report them.
 */
#include "server/state/service_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <spdlog/sinks/base_sink.h>

#include "net/common/log.hpp"
#include "server/state/folder.hpp"
#include "server/state/text.hpp"

namespace corbel_gui::service_log {

using linkrill::Error;
using linkrill::fail;

namespace {

// Every name is five characters wide, so messages start in the same column. Critical has no name
// of its own and falls under ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// The writer does its own locking, so the sink needs none.
class ServiceLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ServiceLogSink(std::shared_ptr<RotatingLogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    (void)writer_->write_line(
        format_log_line(msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size())));
  }
  // Nothing is held back between lines, since the writer closes the file after each one.
  void flush_() override {}

 private:
  std::shared_ptr<RotatingLogWriter> writer_;
};

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction. One microsecond
  // before the epoch gives 0 seconds and -1, which becomes -1 seconds and 999999, printed as
  // 23:59:59.999999 of the day before.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
  std::string line;
  // The stamp with its blank takes 28 characters, the level and its blank 6 and the line end 1, so
  // 40 covers all but the message and the string need not grow.
  line.reserve(40 + message.size());
  line += stamp;
  line += level_name(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

RotatingLogWriter::RotatingLogWriter(std::filesystem::path path, std::uint64_t rotate_bytes)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes) {
  old_path_ = path_;
  // Replaces the last extension and adds the dot itself: "service.log" becomes "service.log.old",
  // but "a.txt" would become "a.log.old".
  old_path_.replace_extension("log.old");
}

Result<void> RotatingLogWriter::write_line(std::string_view line) {
  // Comes before the folder is opened, so an empty line succeeds even where the folder is missing.
  if (line.empty()) return {};
  std::lock_guard lock(mutex_);
  if (!folder_) {
    // A bare file name has an empty parent path, for which "." stands in.
    LR_TRY_ASSIGN(folder_, folder::open_data_folder(path_.parent_path().empty() ? "." : path_.parent_path()));
  }
  const std::string name = path_.filename().string();
  struct stat st;
  // The size is checked before the append, so a file can exceed the limit by up to one line. With
  // no file yet the check fails and the open below creates it. The rename replaces an older copy;
  // if it fails, the line goes to the large file.
  if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > rotate_bytes_)
    (void)::renameat(folder_.get(), name.c_str(), folder_.get(), old_path_.filename().c_str());
  int fd;
  do {
    // Non-blocking, so that a pipe in its place cannot hold the service.
    fd = ::openat(folder_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno, path_.string()));
  linkrill::platform::Fd file(fd);
  // Asks again through the descriptor, because the earlier answer may describe the file just
  // renamed away.
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno, path_.string()));
  // A second hard link would carry the lines and the mode change to another name; a count of 0
  // means that the file was deleted after it was opened.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return fail(linkrill::ErrorKind::InvalidData, path_.string() + " is not a file of its own");
  // The window reads it as an ordinary user, whatever our umask.
  if ((st.st_mode & 07777) != 0644 && ::fchmod(fd, 0644) != 0) return fail(Error::from_errno(errno, path_.string()));
  return write_all_fd(fd, line, path_);
}

spdlog::sink_ptr make_service_log_sink(std::shared_ptr<RotatingLogWriter> writer) {
  return std::make_shared<ServiceLogSink>(std::move(writer));
}

void install_service_logging(const std::filesystem::path& data_dir) {
  static std::atomic<bool> installed{false};
  // The exchange is one atomic step, so of two simultaneous callers exactly one goes on.
  if (installed.exchange(true)) {
    std::fputs("service logging installed twice\n", stderr);
    std::abort();
  }
  // The environment's filter, and spdlog's default logger on the shared
  // sink; then the file takes the place of standard output.
  linkrill::log::init_logging();
  auto writer = std::make_shared<RotatingLogWriter>(data_dir / kLogFileName);
  // Queued: the file's open, write and close happen on the log's own thread,
  // never on the thread that logs.
  linkrill::log::set_log_sinks(
      {std::make_shared<linkrill::log::QueuedSink>(make_service_log_sink(std::move(writer)))});
}

}  // namespace corbel_gui::service_log
