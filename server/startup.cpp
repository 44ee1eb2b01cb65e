/*
 * Runs the window's start-up work in the background and carries its events to the page. setup_app
 * points g_shell at the window, then routes log lines through PageLogSink and starts three
 * detached threads and the update notifier. They are all handed g_gated, which lives as long as
 * the process and passes events on only while g_shell is set. Nothing joins the threads, so
 * close_page_events has to clear the pointer before the window is destroyed; later events are
 * dropped.
 */
#include "server/startup.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "net/common/log.hpp"
#include "net/common/paths.hpp"
#include "server/commands.hpp"
#include "server/elevation.hpp"
#include "server/install.hpp"
#include "server/log_filter.hpp"
#include "server/panic.hpp"
#include "server/service_control.hpp"
#include "server/state/service_log.hpp"
#include "server/state/text.hpp"
#include "server/updates.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;

namespace {

auto startup_logger() { return linkrill::log::get("corbel_gui::startup"); }

// The window's shell for the tasks and the log, which outlive the window
// by a little: once it has closed their events go nowhere.
std::mutex g_shell_mutex;
linkrill::platform::Shell* g_shell = nullptr;

// The lock is held during the window's emit, so close_page_events can't return while an event is
// being delivered. The mutex is not recursive: the window's emit must not log or emit through the
// gate on the same thread.
void emit_to_page(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(g_shell_mutex);
  if (g_shell != nullptr) g_shell->emit(event, payload);
}

// Emits to the window while it is open.
class GatedShell final : public linkrill::platform::Shell {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override { emit_to_page(event, payload); }
  void file_dialog(linkrill::platform::DialogRequest, linkrill::platform::DialogDone done) override {
    done(std::nullopt);
  }
};

class PageLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit PageLogSink(linkrill::platform::Shell& shell) : shell_(shell) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    forward_log_line(shell_, service_log::format_log_line(msg.time, msg.level,
                                                          std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  linkrill::platform::Shell& shell_;
};

GatedShell g_gated;

// A task of the window: whatever ends it is recorded, the window goes on.
void run_detached(std::string name, std::function<void()> body) {
  // An exception that leaves a thread function ends the whole process, hence the catch for
  // everything inside.
  std::thread([name = std::move(name), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      write_panic_log(panic_log_path(), name + ": " + e.what());
    } catch (...) {
      write_panic_log(panic_log_path(), name + ": unknown failure");
    }
  }).detach();
}

// Copies `from` to `to` when `from` is a regular file and nothing is at `to`.
bool copy_if_missing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Neither check follows links: a link at the source is not a regular file and is refused. At the
  // target an error from symlink_status is taken to mean that nothing is there, so an existing
  // entry, even a dangling link, is left alone.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return false;
  (void)fs::symlink_status(to, ec);
  if (!ec) return false;
  fs::copy_file(from, to, ec);
  return true;
}

}  // namespace

void forward_log_line(linkrill::platform::Shell& shell, std::string_view bytes) {
  if (bytes.empty()) return;
  std::string text = utf8_lossy(bytes);
  if (auto kept = parse_log_line(trim_unicode_space(text))) shell.emit(kEventServerLog, nlohmann::json(*kept));
}

void install_window_logging(linkrill::platform::Shell& shell) {
  linkrill::log::init_logging();
  linkrill::log::set_log_sinks({std::make_shared<PageLogSink>(shell)});
}

Outcome migrate_data_dir(const fs::path& old_folder) {
  auto data = ensure_data_dir();
  if (!data) return std::unexpected("共享数据目录不可用: " + data.error());
  const std::string config = "server-config.json";
  if (copy_if_missing(old_folder / config, *data / config))
    startup_logger()->info("已迁移 {} → {}", config, data->string());
  std::error_code ec;
  const fs::path old_identity = old_folder / "identity";
  const fs::path identity = *data / "identity";
  // The identity is taken over only when nothing is at the new place: a folder that holds just
  // key.pkcs8 gets no cert.der from the old one, so files of two identities are not mixed.
  if (fs::is_directory(fs::symlink_status(old_identity, ec))) {
    (void)fs::symlink_status(identity, ec);
    if (ec) {
      fs::create_directories(identity, ec);
      for (const char* name : {"key.pkcs8", "cert.der"}) (void)copy_if_missing(old_identity / name, identity / name);
      startup_logger()->info("已迁移服务器身份（服务器编号保持不变）");
    }
  }
  return {};
}

void auto_sync_service_binary(linkrill::platform::Shell& shell, std::chrono::milliseconds pause) {
  auto state = query_service_state();
  if (!state || !*state) return;
  if (!service_binary_differs()) return;
  shell.emit(kEventBinarySyncing, nullptr);
  std::this_thread::sleep_for(pause);
  bool ok = false;
  std::string message;
  // Asked again since the service may have been removed during the pause. Each branch below leads
  // to the finished event, and ok is true only when the elevated run succeeded and a second
  // comparison finds no difference.
  state = query_service_state();
  if (!state) {
    message = state.error();
  } else if (!*state) {
    message = "文件服务器服务未安装";
  } else if (auto r = run_elevated("--sync-service-binary"); !r) {
    message = r.error();
  } else if (service_binary_differs()) {
    message = "服务程序自动同步后仍与当前版本不一致，请重新安装本程序";
  } else {
    ok = true;
    message = "服务程序已自动同步到当前版本";
  }
  nlohmann::ordered_json finished;
  finished["ok"] = ok;
  finished["message"] = message;
  shell.emit(kEventBinarySyncFinished, nlohmann::json::parse(finished.dump()));
}

void close_page_events() {
  std::lock_guard lock(g_shell_mutex);
  g_shell = nullptr;
}

void setup_app(linkrill::platform::Shell& window, linkrill::Executor executor) {
  {
    // Set before logging is installed, or the first log lines would be dropped by the gate.
    std::lock_guard lock(g_shell_mutex);
    g_shell = &window;
  }
  // Refers to the global gate, not to the window, so the threads that capture it may use it after
  // setup_app has returned.
  linkrill::platform::Shell& shell = g_gated;
  install_window_logging(shell);
  run_detached("migrate_data_dir", [] {
    auto old = linkrill::roaming_app_data();
    if (!old) return;
    if (auto r = migrate_data_dir(*old / kOldAppFolderName); !r) write_panic_log(panic_log_path(), r.error());
  });
  run_detached("auto_sync_service_binary", [&shell] { auto_sync_service_binary(shell); });
  run_detached("restore_service_after_update", [&shell] {
    std::this_thread::sleep_for(service_control_timings().restore_delay);
    restore_service_after_update([&shell](const std::string& text) { shell.emit(kEventServerLog, nlohmann::json(text)); });
  });
  setup_update_notifier(std::move(executor), shell, server_updates());
}

}  // namespace corbel_gui
