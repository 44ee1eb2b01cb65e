/*
 * Describes the desktop window and runs it: the panic hook comes first, then the runtime and the
 * command context, then the window, whose commands go to dispatch_server_command. run_window
 * blocks until the window closes and returns 0, or 101 when it could not run.
 */
#include "server/window.hpp"

#include <cstdio>
#include <string>

#include "net/common/runtime.hpp"
#include "server/commands.hpp"
#include "server/panic.hpp"
#include "server/startup.hpp"

namespace corbel_gui {

linkrill::platform::WindowSpec window_spec() {
  linkrill::platform::WindowSpec spec;
  spec.title = "VANTREL 文件服务器";
  spec.width = 900;
  spec.height = 680;
  spec.min_width = 720;
  spec.min_height = 560;
  return spec;
}

int run_window(std::span<const std::string>) {
  install_panic_hook(panic_log_path());
  // Never torn down: the process ends with the window.
  auto* runtime = new linkrill::Runtime();
  // Set before the window runs, since the page may send commands once it loads.
  set_server_command_context(ServerCommandContext{runtime->executor(), &server_updates()});
  linkrill::platform::WindowOptions options;
  options.on_setup = [runtime](linkrill::platform::Shell& shell) { setup_app(shell, runtime->executor()); };
  auto ran = linkrill::platform::run_window(window_spec(), page_files(), dispatch_server_command, std::move(options));
  close_page_events();
  if (!ran) {
    const std::string text = "运行 GUI 失败: " + ran.error().message();
    write_panic_log(panic_log_path(), text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 101;
  }
  return 0;
}

}  // namespace corbel_gui
