// The real manager page in the WebKitGTK window, under a virtual display:
// it loads, calls a command, receives an event, and cannot be navigated away.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/app_state.hpp"
#include "manager/commands.hpp"
#include "manager/run.hpp"
#include "net/common/async.hpp"
#include "platform/webview/window.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;
using linkrill::platform::WindowControl;

TEST(ManagerWindow, PageCallsCommandsGetsEventsAndStaysOnItsOrigin) {
  fs::path dir = fs::path(LINKRILL_BINARY_DIR) / "ferrant_gui_window_test";
  fs::remove_all(dir);
  AppState state;
  linkrill::Runtime runtime(2);
  App app{state, runtime.executor(), dir, {}, {}};
  linkrill::platform::Shell* shell = nullptr;

  std::optional<std::string> listed, event, after_nav, uri;
  std::string screenshot = (fs::path(LINKRILL_BINARY_DIR) / "ferrant_gui_window.png").string();
  linkrill::Result<void> shot;

  linkrill::platform::WindowOptions options;
  options.on_setup = [&](linkrill::platform::Shell& s) { shell = &s; };
  options.on_loaded = [&](WindowControl& w) {
    w.run_script(
        "window.__got = new Promise((r) => host.listen('update-available', r));"
        "return await host.invoke('device_add', {fingerprint: '" + std::string(64, 'A') + "', note: ' 办公室 '});",
        [&](linkrill::Result<std::string> r) {
          listed = r ? *r : "failed: " + r.error().message();
          shell->emit("update-available", {{"version", "3.0.7"}, {"notes", nullptr}});
          w.run_script("return await window.__got;", [&](linkrill::Result<std::string> r) {
            event = r ? *r : "failed: " + r.error().message();
            // Refused before any request is made; the address is loopback anyway.
            w.run_script("location.href = 'http://127.0.0.1:9/'; await new Promise((r) => setTimeout(r, 500));"
                         "return location.href;",
                         [&](linkrill::Result<std::string> r) {
                           after_nav = r ? *r : "failed: " + r.error().message();
                           uri = w.current_uri();
                           shot = w.save_screenshot(screenshot);
                           w.close();
                         });
          });
        });
  };
  linkrill::platform::WindowSpec spec;
  spec.title = std::string(kWindowTitle);
  auto ran = linkrill::platform::run_window(spec, page_files(), make_dispatcher(app), options);
  ASSERT_TRUE(ran) << ran.error().message();

  ASSERT_TRUE(listed);
  auto list = nlohmann::json::parse(*listed, nullptr, false);
  ASSERT_TRUE(list.is_array()) << *listed;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["fingerprint"], std::string(64, 'a'));
  EXPECT_EQ(list[0]["note"], "办公室");
  ASSERT_TRUE(event);
  EXPECT_EQ(nlohmann::json::parse(*event, nullptr, false)["version"], "3.0.7") << *event;
  ASSERT_TRUE(after_nav);
  EXPECT_EQ(*after_nav, "\"app://localhost/index.html\"");
  EXPECT_EQ(uri, "app://localhost/index.html");
  EXPECT_TRUE(shot) << shot.error().message();
  runtime.shutdown();
}

}  // namespace
}  // namespace ferrant_gui
