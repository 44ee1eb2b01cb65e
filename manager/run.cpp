#include "manager/run.hpp"

#include <cstdio>

#include "manager/app_state.hpp"
#include "manager/commands.hpp"
#include "manager/logging.hpp"
#include "manager/updates.hpp"
#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/transport/quic_config.hpp"
#include "platform/webview/window.hpp"

namespace ferrant_gui {

int run_manager() {
  init_manager_logging();
  // Before any QUIC settings are built: the manager's uploads are its own
  // sending, and the default controller crawls on a lossy, distant link.
  linkrill::transport::set_bbr_congestion(true);
  // Never torn down: the process ends with the window, connections and
  // transfers included.
  auto* state = new AppState();
  auto* runtime = new linkrill::Runtime();
  auto* app = new App{*state, runtime->executor(), std::nullopt, {}, {}};

  linkrill::platform::WindowSpec spec;
  spec.title = std::string(kWindowTitle);
  linkrill::platform::WindowOptions options;
  options.on_setup = [app](linkrill::platform::Shell& shell) {
    setup_update_notifier(*app, shell);
  };
  auto ran = linkrill::platform::run_window(spec, page_files(), make_dispatcher(*app), std::move(options));
  // What is still queued goes out before the process ends.
  linkrill::log::drain_log_sinks();
  if (!ran) {
    std::fprintf(stderr, "管理端 GUI 运行失败: %s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ferrant_gui
