// Tests only: the real service role with a scripted core and budgets scaled
// down. The first argument picks the core:
//   ok      the default core (ends on the shutdown request)
//   ignore  never ends by itself
//   panic   throws, so its outcome is lost
//   fail    ends with a failure text, a task still waiting for the stop
// Status errors are appended to status-errors.txt in the data folder.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "net/common/tasks.hpp"
#include "server/service.hpp"

using namespace std::chrono_literals;

namespace {

linkrill::Task<corbel_gui::Outcome> ignoring_core(std::filesystem::path) {
  (void)co_await linkrill::sleep_for(std::chrono::hours(1));
  co_return corbel_gui::Outcome{};
}

linkrill::Task<corbel_gui::Outcome> panicking_core(std::filesystem::path) {
  throw std::runtime_error("core blew up");
  co_return corbel_gui::Outcome{};
}

// Still waiting for the stop when the core fails, as the real core's status
// tasks are; its frame says when it is let go.
linkrill::Task<void> stop_waiter(std::filesystem::path dir) {
  struct Released {
    std::filesystem::path dir;
    ~Released() { std::ofstream(dir / "status-errors.txt", std::ios::app) << "waiter released\n"; }
  } released{std::move(dir)};
  co_await corbel_gui::service_shutdown_wait();
}

linkrill::Task<corbel_gui::Outcome> failing_core(std::filesystem::path dir) {
  (void)linkrill::spawn(co_await asio::this_coro::executor, stop_waiter(std::move(dir)));
  co_return std::unexpected(std::string("节点启动失败: 端口被占用"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "ok";
  auto& hooks = corbel_gui::service_hooks();
  hooks.timings = {300ms, 50ms, 300ms};
  hooks.mark_status_error = [](const std::filesystem::path& dir, const std::string& text) {
    std::ofstream(dir / "status-errors.txt", std::ios::app) << text << "\n";
  };
  if (mode == "ignore") hooks.run_core = ignoring_core;
  if (mode == "panic") hooks.run_core = panicking_core;
  if (mode == "fail") hooks.run_core = failing_core;
  auto r = corbel_gui::run_service_dispatcher();
  if (!r) {
    std::fprintf(stderr, "服务运行失败: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
