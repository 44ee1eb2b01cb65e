// The file server's page in the WebKitGTK window, under a virtual display:
// it loads with its title, and its first command, the service state, gets
// the service manager's failure when there is no manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "server/commands.hpp"
#include "server/window.hpp"

namespace corbel_gui {
namespace {

namespace fs = std::filesystem;
using linkrill::platform::WindowControl;

TEST(ServerWindow, LoadsItsPageAndAnswersItsFirstCommand) {
  ::setenv("LINKRILL_SERVICE_MANAGER_SOCKET", "/nonexistent/linkrill-sm.sock", 1);
  std::optional<std::string> shown, unknown, uri;
  std::string screenshot = (fs::path(LINKRILL_BINARY_DIR) / "corbel_gui_window.png").string();
  linkrill::Result<void> shot;

  linkrill::platform::WindowOptions options;
  options.on_loaded = [&](WindowControl& w) {
    // The page asks for the service state on load and shows the answer.
    w.run_script(
        "for (let i = 0; i < 200 && document.getElementById('status').textContent === '正在查询…'; i++)"
        "  await new Promise((r) => setTimeout(r, 20));"
        "return [document.title, document.getElementById('status').textContent];",
        [&](linkrill::Result<std::string> r) {
          shown = r ? *r : "failed: " + r.error().message();
          w.run_script("try { await host.invoke('SVC_STATUS', {}); return 'answered'; } catch (e) { return e; }",
                       [&](linkrill::Result<std::string> r) {
                         unknown = r ? *r : "failed: " + r.error().message();
                         uri = w.current_uri();
                         shot = w.save_screenshot(screenshot);
                         w.close();
                       });
        });
  };
  auto ran = linkrill::platform::run_window(window_spec(), page_files(), dispatch_server_command, options);
  ASSERT_TRUE(ran) << ran.error().message();

  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with(R"(["VANTREL 文件服务器","打开服务查询失败: )")) << *shown;
  EXPECT_EQ(unknown, R"("command SVC_STATUS not found")");
  EXPECT_EQ(uri, "app://localhost/index.html");
  EXPECT_TRUE(shot) << shot.error().message();
}

}  // namespace
}  // namespace corbel_gui
