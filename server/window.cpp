#include "server/window.hpp"

#include <cstdio>

#include "server/panic.hpp"

namespace corbel_gui {

int run_window(std::span<const std::string>) {
  install_panic_hook(panic_log_path());
  // The web-view host is not on this platform yet.
  std::fputs("窗口尚未构建：本平台的网页视图宿主尚未就绪，请使用 --service 等角色开关\n", stderr);
  return 1;
}

}  // namespace corbel_gui
