/*
 * Records why the process is being terminated and then ends it. install_panic_hook stores the log
 * path and registers on_terminate, which describes the pending exception, appends an entry through
 * write_panic_log, gives the queued log lines up to a second to drain and exits.
 */
#include "server/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

#include "net/common/log.hpp"
#include "net/common/paths.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;

namespace {

fs::path g_log_path;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void on_terminate() {
  std::string info = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      // Rethrown so that the handlers below can tell a std::exception, which has a text, from any
      // other type.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      info = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      info = "uncaught exception of unknown type";
    }
  }
  write_panic_log(g_log_path, info);
  // The log lines still queued go first, if their writer gets through.
  linkrill::log::drain_log_sinks(std::chrono::seconds(1));
  // _Exit skips static destructors and atexit handlers, which could pull state from under threads
  // still running.
  std::_Exit(101);
}

}  // namespace

fs::path panic_log_path() {
  auto dir = linkrill::program_dir();
  return dir ? *dir / "panic.log" : fs::path("panic.log");
}

void write_panic_log(const fs::path& log, std::string_view info) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, "PANIC ");
  write_all(fd, info);
  write_all(fd, "\n");
  ::backtrace_symbols_fd(frames, n, fd);
  ::close(fd);
}

void install_panic_hook(fs::path log) {
  // Stored before the handler is set, since on_terminate reads it.
  g_log_path = std::move(log);
  std::set_terminate(on_terminate);
}

}  // namespace corbel_gui
