/*
 * Asks about, starts and stops one service, kServiceName, through a manager connection opened anew
 * for each request, and builds the maintenance bracket from these steps. stop_for_maintenance
 * takes the lock, writes the restart marker, stops a running service and waits; finish_maintenance
 * starts it again, withdraws the marker and lets go of the lock. The lock and its count are
 * process-wide under one mutex, while the marker is a file and so outlives the process.
 * restore_service_after_update reads it to bring back a service whose maintenance never finished.
 */
#include "server/service_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "net/common/log.hpp"
#include "server/elevation.hpp"
#include "server/service.hpp"
#include "server/state/folder.hpp"

namespace corbel_gui {

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failed(std::string_view prefix, const sm::ScError& e) {
  return std::unexpected(std::string(prefix) + e.message());
}

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// Query with the rights and texts of query_service_state / query_service_pid.
std::expected<std::optional<sm::ServiceStatus>, std::string> query_status(std::string_view open_text,
                                                                         std::string_view query_text) {
  // Three answers are possible: an error, an empty optional for a service that is not installed,
  // and a status. Callers have to test both levels.
  auto scm = sm::ScManager::connect(sm::access::kManagerConnect);
  if (!scm) return failed(open_text, scm.error());
  auto h = scm->open_service(kServiceName, sm::access::kQueryStatus);
  if (!h) {
    if (h.error().code == sm::code::kServiceDoesNotExist) return std::optional<sm::ServiceStatus>{};
    return failed(open_text, h.error());
  }
  auto st = h->query_status();
  // Removed between the open and the query: handles of a removed service
  // are stale, and it is as good as not installed.
  if (!st && st.error().code == sm::code::kInvalidHandle) return std::optional<sm::ServiceStatus>{};
  if (!st) return failed(query_text, st.error());
  return std::optional<sm::ServiceStatus>(*st);
}

struct LockState {
  std::mutex mutex;
  // Set exactly while `holders` is above zero; both change together under the mutex.
  std::optional<sm::ScLock> lock;
  int holders = 0;
  // The one stop_for_maintenance keeps for finish_maintenance.
  std::optional<MaintenanceLock> bracket;
};
// Never destroyed: a holder may still let go while the process ends.
LockState& lock_state() {
  static LockState* s = new LockState;
  return *s;
}

}  // namespace

MaintenanceLock& MaintenanceLock::operator=(MaintenanceLock&& o) noexcept {
  if (this != &o) {
    // Takes this object's own hold and lets go of it at the end of the block, after the new one is
    // in place. With both held the count goes from 2 to 1, so the manager's lock is not dropped in
    // between.
    MaintenanceLock gone(std::move(*this));
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

MaintenanceLock::~MaintenanceLock() {
  if (!held_) return;
  auto& s = lock_state();
  std::optional<sm::ScLock> last;  // let go of outside the mutex
  {
    std::lock_guard g(s.mutex);
    if (--s.holders == 0) last.swap(s.lock);
  }
}

std::expected<MaintenanceLock, std::string> lock_for_maintenance() {
  MaintenanceLock held;
  if (::geteuid() != 0) return held;
  auto& s = lock_state();
  std::lock_guard g(s.mutex);
  if (s.holders == 0) {
    auto scm = sm::ScManager::connect(sm::access::kManagerConnect | sm::access::kManagerLock);
    if (!scm) return failed("连接服务管理器失败: ", scm.error());
    auto lock = scm->lock_service_database();
    if (!lock) return failed("锁定服务管理器失败（另一维护操作可能正在进行）: ", lock.error());
    s.lock.emplace(std::move(*lock));
  }
  ++s.holders;
  held.held_ = true;
  return held;
}

void release_maintenance_lock() {
  // Declared before the guard and so destroyed after it: the destructor of MaintenanceLock takes
  // the same mutex, which is not recursive, and would deadlock under the guard.
  std::optional<MaintenanceLock> gone;
  auto& s = lock_state();
  std::lock_guard g(s.mutex);
  gone = std::move(s.bracket);
  s.bracket.reset();
}

ServiceControlTimings& service_control_timings() {
  static ServiceControlTimings t;
  return t;
}

std::expected<std::optional<ServiceState>, std::string> query_service_state() {
  auto st = query_status("打开服务查询失败: ", "查询服务状态失败: ");
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::optional<ServiceState>{};
  return std::optional<ServiceState>((*st)->state);
}

std::expected<std::optional<uint32_t>, std::string> query_service_pid() {
  auto st = query_status("打开服务PID查询失败: ", "查询服务PID失败: ");
  if (!st) return std::unexpected(st.error());
  if (!*st || (*st)->state != ServiceState::Running) return std::optional<uint32_t>{};
  return std::optional<uint32_t>((*st)->process_id);
}

Outcome start_service() {
  auto scm = sm::ScManager::connect(sm::access::kManagerConnect);
  if (!scm) return failed("连接服务管理器失败: ", scm.error());
  auto h = scm->open_service(kServiceName, sm::access::kStart);
  if (!h) return failed("打开服务失败: ", h.error());
  if (auto r = h->start(); !r) return failed("启动服务失败: ", r.error());
  return {};
}

// Success means the control was taken or not needed, not that the service has stopped;
// stop_for_maintenance waits for that afterwards.
Outcome stop_service() {
  auto scm = sm::ScManager::connect(sm::access::kManagerConnect);
  if (!scm) return failed("连接服务管理器失败: ", scm.error());
  auto h = scm->open_service(kServiceName, sm::access::kStop | sm::access::kQueryStatus);
  if (!h) return failed("打开服务失败: ", h.error());
  auto st = h->query_status();
  if (!st) return failed("查询服务状态失败: ", st.error());
  if (st->state == ServiceState::Stopped) return {};
  // Stopped meanwhile: what was asked for.
  if (auto r = h->control(sm::control::kStop); !r && r.error().code != sm::code::kServiceNotActive)
    return failed("停止服务失败: ", r.error());
  return {};
}

namespace {
// Polls the service's state until `settled` answers (nullopt: not yet), or
// fails with `late` once the budget is spent.
template <class Settled>
Outcome poll_service_state(std::chrono::milliseconds budget, const char* late, Settled settled) {
  const auto step = service_control_timings().stop_poll;
  // Adds up the sleeps only, so the time spent in queries comes on top of the budget.
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto state = query_service_state();
    if (!state) return std::unexpected(state.error());
    if (std::optional<Outcome> done = settled(*state)) return *done;
    // Checked after the query: a zero budget still asks once, and the last sleep is followed by a
    // last look. With a budget of 1200 ms and steps of 500 the sleeps are 500, 500 and 200, with
    // four queries.
    if (waited >= budget) return std::unexpected(std::string(late));
    auto sleep = std::min(step, budget - waited);
    std::this_thread::sleep_for(sleep);
    waited += sleep;
  }
}
}  // namespace

Outcome wait_service_stopped(std::chrono::milliseconds budget) {
  return poll_service_state(budget, "等待服务停止超时", [](std::optional<ServiceState> state) -> std::optional<Outcome> {
    if (!state) return Outcome(std::unexpected(std::string("等待停止时服务消失")));
    if (*state == ServiceState::Stopped) return Outcome{};
    return std::nullopt;
  });
}

Outcome wait_service_gone(std::chrono::milliseconds budget) {
  return poll_service_state(budget, "服务已删除，但其进程未在时限内退出",
                            [](std::optional<ServiceState> state) -> std::optional<Outcome> {
                              if (!state) return Outcome{};
                              return std::nullopt;
                            });
}

std::expected<bool, std::string> stop_for_maintenance(std::chrono::milliseconds budget) {
  // Local until keep() moves it into the shared state: a return without keep() lets go of it, and
  // the restoration after a failed stop still runs under it.
  auto lock = lock_for_maintenance();
  if (!lock) return std::unexpected(lock.error());
  auto keep = [&] {
    auto& s = lock_state();
    std::optional<MaintenanceLock> earlier;  // let go of outside the mutex
    std::lock_guard g(s.mutex);
    earlier.swap(s.bracket);
    s.bracket.emplace(std::move(*lock));
  };
  auto state = query_service_state();
  if (!state) return std::unexpected(state.error());
  // Root's lock is kept though nothing was stopped, so that no ordinary user starts the service
  // before finish_maintenance.
  if (!*state || **state == ServiceState::Stopped) {
    keep();
    return false;
  }
  // Root's stop waits for a start or a stop on the way (a user's, say);
  // anyone else's would be refused.
  const bool root = ::geteuid() == 0;
  // A service already stopping counts as not running: the result is false, no marker is written
  // and finish_maintenance leaves it stopped.
  if (root && **state == ServiceState::StopPending) {
    if (auto r = wait_service_stopped(budget); !r) return std::unexpected(r.error());
    keep();
    return false;
  }
  if (**state != ServiceState::Running && !(root && **state == ServiceState::StartPending))
    return std::unexpected(std::string("服务正在过渡中，请稍后重试"));
  // The marker goes first: should the process end between the stop and the restart, the next
  // window start still finds it. If it cannot be written, the service is not stopped at all.
  if (auto r = request_recovery_intent(true); !r) return std::unexpected(r.error());

  Outcome stopped = stop_service();
  if (stopped) stopped = wait_service_stopped(budget);
  if (stopped) {
    keep();
    return true;
  }
  const std::string& e = stopped.error();
  // Tries to undo the stop. The call fails either way, but the marker is gone if this succeeds and
  // stays if it does not.
  if (auto restored = restore_service_state(); !restored)
    return std::unexpected(e + "；" + restored.error() + "；恢复意图已保留");
  return std::unexpected(e + "；已恢复原运行状态");
}

Outcome restore_service_state() {
  const auto& t = service_control_timings();
  for (int pass = 0; pass < t.restore_passes; ++pass) {
    // Eleven passes by default have ten pauses of 500 ms between them, so a service in transition
    // is watched for about 5 seconds.
    if (pass > 0) std::this_thread::sleep_for(t.restore_pause);
    auto state = query_service_state();
    if (!state) return std::unexpected(state.error());
    if (!*state) return std::unexpected(std::string("恢复时服务不存在"));
    switch (**state) {
      case ServiceState::Stopped:
        if (auto r = start_service(); !r) return r;
        return request_recovery_intent(false);
      case ServiceState::StartPending:
      case ServiceState::Running: return request_recovery_intent(false);
      default: break;  // pending or paused: never forced, looked at again
    }
  }
  return std::unexpected(std::string("有界恢复观测超时，未对过渡状态盲目启动"));
}

Outcome finish_maintenance(bool was_running, Outcome result) {
  struct Release {
    // Runs on every return, after the result is built, so the service is started again while
    // ordinary users are still locked out.
    ~Release() { release_maintenance_lock(); }
  } release;
  if (!was_running) return result;
  auto restored = restore_service_state();
  if (restored) return result;
  // A service that does not come back turns even a successful maintenance into a failure; both
  // texts are joined so that neither is lost.
  std::string what = result ? std::string("操作已完成") : result.error();
  return std::unexpected(what + "；恢复服务失败: " + restored.error() + "；恢复意图已保留");
}

Outcome set_recovery_intent(bool on) {
  // No folder, no marker: nothing to withdraw, and nothing to create.
  std::error_code ec;
  if (!on && !fs::exists(fs::symlink_status(data_dir_path(), ec))) return {};
  auto dir = ensure_data_dir(ec);
  if (!dir) {
    // On a fresh machine an ordinary user cannot create the folder; the
    // elevated run can.
    int e = ec.value();
    // The word 权限 in this text is what request_recovery_intent looks for, so texts for missing
    // rights must keep it and the others must not have it.
    if (e == EACCES || e == EPERM || e == EROFS) return std::unexpected("恢复意图权限不足: " + os_text(e));
    return std::unexpected(dir.error());
  }
  auto folder = folder::open_data_folder(*dir);
  if (!folder) {
    if (folder.error().kind() == linkrill::ErrorKind::PermissionDenied)
      return std::unexpected("恢复意图权限不足: " + folder.error().message());
    return std::unexpected("恢复意图落盘失败: " + folder.error().message());
  }
  int err = 0;
  if (on) {
    err = folder::replace_file_at(folder->get(), kRestartMarker, "1", 0644, false);
  } else if (::unlinkat(folder->get(), kRestartMarker, 0) != 0 && errno != ENOENT) {
    err = errno;
  }
  if (err == 0) return {};
  if (err == EACCES || err == EPERM || err == EROFS) return std::unexpected("恢复意图权限不足: " + os_text(err));
  return std::unexpected("恢复意图落盘失败: " + os_text(err));
}

Outcome request_recovery_intent(bool on) {
  auto r = set_recovery_intent(on);
  // EACCES, for instance, leads to an elevated run, whose outcome is returned; a path that is no
  // folder (os error 20) comes back as it is.
  if (r || r.error().find("权限") == std::string::npos) return r;
  return run_elevated(on ? "--recovery-intent on" : "--recovery-intent off");
}

void restore_service_after_update(const std::function<void(const std::string&)>& server_log) {
  auto dir = ensure_data_dir();
  if (!dir) return;
  fs::path marker = *dir / kRestartMarker;
  std::error_code ec;
  (void)fs::symlink_status(marker, ec);
  // A missing marker sets `ec` as well, so without one a stopped service is left stopped.
  if (ec) return;
  auto state = query_service_state();
  if (!state || !*state) return;  // the marker stays for the next start
  // One look only, with no passes: a service in transition is left alone and keeps its marker.
  if (**state == ServiceState::Stopped) {
    linkrill::log::get("corbel_gui::service_control")->info("更新完成，自动恢复文件服务器服务…");
    if (server_log) server_log("更新完成，正在恢复服务运行…");
    if (!start_service()) return;
    (void)fs::remove(marker, ec);
  } else if (**state == ServiceState::Running) {
    (void)fs::remove(marker, ec);
  }
}

}  // namespace corbel_gui
