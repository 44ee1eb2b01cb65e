#include "server/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "net/common/runtime.hpp"
#include "net/common/sync.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "server/service_control.hpp"
#include "server/state/folder.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;
namespace sm = linkrill::service_manager;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_shutdown{false};

linkrill::Notify& shutdown_notify() {
  static linkrill::Notify n;
  return n;
}

// The data folder as run_service_dispatcher prepared it; the first setting counts.
std::mutex g_dir_mutex;
std::optional<fs::path> g_data_dir;

// Stop requests from the control handler's thread to service_main's.
std::mutex g_stop_mutex;
uint64_t g_stop_requests = 0;

linkrill::Task<Outcome> wait_for_shutdown(fs::path) {
  co_await service_shutdown_wait();
  co_return Outcome{};
}

// The core's one outcome, or that it was lost without one.
struct OutcomeSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  bool lost = false;
};

void report(sm::StatusHandle h, sm::ServiceState state, uint32_t exit_code, uint32_t check_point = 0,
            uint32_t wait_hint = 0) {
  sm::ServiceStatus s;
  s.state = state;
  s.controls_accepted = sm::kAcceptStop | sm::kAcceptShutdown;
  s.win32_exit_code = exit_code;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  (void)sm::set_service_status(h, s);  // nothing useful to do when it fails
}

// Stops the runtime and waits a bounded time for its threads; a thread stuck
// in a task past that is abandoned together with the runtime.
void shut_down_runtime(linkrill::Runtime* runtime, std::chrono::milliseconds budget) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread stopper([runtime, done] {
    runtime->shutdown();
    done->set_value();
  });
  if (finished.wait_for(budget) == std::future_status::ready) {
    stopper.join();
    delete runtime;
  } else {
    stopper.detach();
  }
}

void service_main(std::vector<std::string>) {
  ServiceHooks& hooks = service_hooks();
  const ServiceTimings t = hooks.timings;
  fs::path dir;
  {
    std::lock_guard lock(g_dir_mutex);
    dir = g_data_dir ? *g_data_dir : data_dir_path();
  }
  auto mark_error = [&](const std::string& text) {
    if (hooks.mark_status_error) hooks.mark_status_error(dir, text);
  };

  auto handle = sm::register_service_ctrl_handler(kServiceName, service_control_handler);
  if (!handle) {
    std::fputs("注册服务控制处理器失败\n", stderr);
    return;
  }
  report(*handle, sm::ServiceState::StartPending, 0);
  // Back running: a maintenance that stopped us needs no restore any more.
  // The window cannot delete in the data folder, so this is the one place
  // that reliably clears the marker; a failure leaves it to the window.
  if (auto folder = folder::open_data_folder(dir)) (void)::unlinkat(folder->get(), kRestartMarker, 0);
  report(*handle, sm::ServiceState::Running, 0);

  linkrill::Runtime* runtime = nullptr;
  try {
    runtime = new linkrill::Runtime();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "初始化运行时失败: %s\n", e.what());
    mark_error(std::string("初始化运行时失败：") + e.what());
    report(*handle, sm::ServiceState::Stopped, 1);
    return;
  }

  auto slot = std::make_shared<OutcomeSlot>();
  auto core = hooks.run_core ? hooks.run_core : wait_for_shutdown;
  asio::co_spawn(runtime->executor(), core(dir), [slot](std::exception_ptr e, Outcome outcome) {
    std::lock_guard lock(slot->mutex);
    if (e) slot->lost = true;
    else slot->outcome = std::move(outcome);
    slot->cv.notify_all();
  });

  enum class End { Outcome, Forced } end = End::Outcome;
  Outcome result;
  std::optional<Clock::time_point> deadline;
  uint32_t check_point = 0;
  // The wait hint covers the core's budget and the runtime's shutdown.
  const auto stop_hint = static_cast<uint32_t>((t.stop_budget + t.runtime_shutdown + t.pass).count());
  for (;;) {
    if (!deadline) {
      bool asked;
      {
        std::lock_guard lock(g_stop_mutex);
        asked = g_stop_requests > 0;
      }
      if (asked) {
        request_shutdown();
        deadline = Clock::now() + t.stop_budget;
      }
    }
    // Reporting the stop at once, with a rising check point, keeps anyone
    // waiting for the stop from reading RUNNING as "already back".
    if (deadline) report(*handle, sm::ServiceState::StopPending, 0, ++check_point, stop_hint);
    {
      std::unique_lock lock(slot->mutex);
      slot->cv.wait_for(lock, t.pass, [&] { return slot->outcome || slot->lost; });
      if (slot->outcome) {
        result = *slot->outcome;
        break;
      }
      if (slot->lost) {
        result = std::unexpected(std::string("文件服务核心任务意外丢失"));
        break;
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      std::fputs("文件服务核心在 20 秒内未收尾，强制关停\n", stderr);
      end = End::Forced;
      break;
    }
  }
  if (deadline) report(*handle, sm::ServiceState::StopPending, 0, ++check_point, stop_hint);

  // Whatever the core left waiting for the stop (a failed core leaves its
  // status tasks) is woken into this runtime now: the process-wide notifier
  // outlives the runtime and must not hold handlers of a deleted one.
  request_shutdown();
  shut_down_runtime(runtime, t.runtime_shutdown);

  if (end == End::Forced) {
    mark_error("文件服务核心未能在超时内收尾");
    report(*handle, sm::ServiceState::Stopped, 1);
  } else if (!result) {
    std::fprintf(stderr, "文件服务核心异常退出: %s\n", result.error().c_str());
    mark_error("文件服务核心异常退出：" + result.error());
    report(*handle, sm::ServiceState::Stopped, 1);
  } else {
    report(*handle, sm::ServiceState::Stopped, 0);
  }
}

}  // namespace

ServiceHooks& service_hooks() {
  static ServiceHooks hooks;
  return hooks;
}

bool shutdown_requested() { return g_shutdown.load(std::memory_order_acquire); }

void request_shutdown() {
  g_shutdown.store(true, std::memory_order_release);
  shutdown_notify().notify_all();
}

linkrill::Task<void> service_shutdown_wait() {
  linkrill::Notify& n = shutdown_notify();
  for (;;) {
    // The epoch is read before the flag, so a request landing in between
    // still ends the wait.
    uint64_t epoch = n.epoch();
    if (shutdown_requested()) co_return;
    if (auto r = co_await n.wait_since(epoch); !r) co_return;
  }
}

uint32_t service_control_handler(uint32_t control) {
  if (control == sm::control::kStop || control == sm::control::kShutdown) {
    std::lock_guard lock(g_stop_mutex);
    ++g_stop_requests;
    return 0;
  }
  return sm::is_known_control(control) ? 0 : sm::code::kCallNotImplemented;
}

Outcome run_service_dispatcher() {
  // Nothing is done to the data folder by a process that the service
  // manager did not start as this service.
  if (auto c = sm::connect_service_ctrl_dispatcher(kServiceName); !c)
    return std::unexpected("服务调度失败: " + c.error().message());
  // The manager took us as the service: it learns that we give up, rather
  // than see a process that ended without a word.
  auto give_up = [](std::string text) -> Outcome {
    if (auto h = sm::register_service_ctrl_handler(kServiceName, service_control_handler))
      report(*h, sm::ServiceState::Stopped, 1);
    return std::unexpected(std::move(text));
  };
  auto dir = ensure_data_dir();
  if (!dir) return give_up(dir.error());
  ServiceHooks& hooks = service_hooks();
  if (hooks.harden_data_dir) {
    if (auto h = hooks.harden_data_dir(*dir); !h) {
      if (hooks.mark_status_error) hooks.mark_status_error(*dir, "身份目录安全策略失败：" + h.error());
      return give_up(h.error());
    }
  }
  {
    std::lock_guard lock(g_dir_mutex);
    if (!g_data_dir) g_data_dir = *dir;
  }
  auto r = sm::start_service_ctrl_dispatcher(kServiceName, service_main);
  if (!r) return std::unexpected("服务调度失败: " + r.error().message());
  return {};
}

}  // namespace corbel_gui
