#include "server/window.hpp"

#include <cstdio>

#include "server/commands.hpp"
#include "server/panic.hpp"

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
  auto ran = linkrill::platform::run_window(window_spec(), page_files(), dispatch_server_command);
  if (!ran) {
    std::fprintf(stderr, "文件服务器窗口运行失败: %s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corbel_gui
