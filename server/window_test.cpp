// The file server's page in the WebKitGTK window, under a virtual display:
// it loads with its title, shows the stored shares and the server number,
// and its status query gets the service manager's failure when there is no
// manager. The screenshot shows the page as a user first sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "net/transport/identity.hpp"
#include "net/transport/test_support.hpp"
#include "server/commands.hpp"
#include "server/window.hpp"

namespace corbel_gui {
namespace {

namespace fs = std::filesystem;
using linkrill::platform::WindowControl;

TEST(ServerWindow, LoadsItsPageAndAnswersItsFirstCommand) {
  ::setenv("LINKRILL_SERVICE_MANAGER_SOCKET", "/nonexistent/linkrill-sm.sock", 1);
  linkrill::transport::testing::ScratchDir scratch;
  ::setenv("ProgramData", scratch.path().c_str(), 1);
  const fs::path data = scratch.path() / "VANTREL";
  fs::create_directories(data);
  auto identity = linkrill::transport::load_or_create_identity(data / "identity");
  ASSERT_TRUE(identity);
  std::ofstream(data / "server-config.json")
      << R"({"shared_dirs": [{"path": "/srv/共享/项目资料", "readonly": true}, "/home/用户/照片"], "prevent_sleep": true})";
  std::optional<std::string> shown, unknown, uri;
  std::string screenshot = (fs::path(LINKRILL_BINARY_DIR) / "corbel_gui_window.png").string();
  linkrill::Result<void> shot;

  linkrill::platform::WindowOptions options;
  options.on_loaded = [&](WindowControl& w) {
    // The page asks for the service state on load and shows the answer.
    w.run_script(
        "const $ = (id) => document.getElementById(id);"
        "for (let i = 0; i < 1500 && ($('run-badge').textContent !== '服务状态未知' || $('toast').textContent === '' ||"
        "     $('share-list').children.length < 2 || $('fingerprint').textContent === '未启动'); i++)"
        "  await new Promise((r) => setTimeout(r, 20));"
        "return [document.title, $('run-badge').textContent, $('toast').textContent,"
        "        $('share-list').textContent, $('fingerprint').textContent];",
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
  const std::string stored = "📁 项目资料只读移除📁 照片只读移除";
  EXPECT_TRUE(shown->starts_with(R"(["VANTREL 文件服务器","服务状态未知","无法查询服务状态：打开服务查询失败: )"))
      << *shown;
  EXPECT_TRUE(shown->ends_with("\"" + stored + "\",\"" + identity->fingerprint + "\"]")) << *shown;
  EXPECT_EQ(unknown, R"("command SVC_STATUS not found")");
  EXPECT_EQ(uri, "app://localhost/index.html");
  EXPECT_TRUE(shot) << shot.error().message();
}

}  // namespace
}  // namespace corbel_gui
