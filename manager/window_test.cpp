// The real manager page in the WebKitGTK window, under a virtual display:
// it loads, calls a command, receives an event, and cannot be navigated away.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "manager/app_state.hpp"
#include "manager/commands.hpp"
#include "manager/connection.hpp"
#include "manager/devices.hpp"
#include "manager/run.hpp"
#include "net/common/runtime.hpp"
#include "platform/webview/window.hpp"
#include "tests/support/manager_test_server.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;
using linkrill::platform::WindowControl;

// The manager's page and commands in the real window, until it closes.
linkrill::Result<void> run_page(App& app, linkrill::platform::WindowOptions options) {
  linkrill::platform::WindowSpec spec;
  spec.title = std::string(kWindowTitle);
  return linkrill::platform::run_window(spec, page_files(), make_dispatcher(app), std::move(options));
}

// One chain of nested callbacks drives the test: add a device, receive an event, try to leave the
// page, then screenshot and close. Each step starts in the previous one's callback, which fixes
// the order.
TEST(ManagerWindow, PageCallsCommandsGetsEventsAndStaysOnItsOrigin) {
  fs::path dir = fs::path(LINKRILL_BINARY_DIR) / "ferrant_gui_window_test";
  // Leftovers of an earlier run would break the check below for exactly one device.
  fs::remove_all(dir);
  AppState state;
  linkrill::Runtime runtime(2);
  App app{state, runtime.executor(), dir, {}, {}};
  // Filled by on_setup and dereferenced in the first script's callback, so set-up has to come
  // before that reply.
  linkrill::platform::Shell* shell = nullptr;

  // Empty means the callback never ran; a script that failed leaves a "failed: " text instead, so
  // the two cases look different in the asserts.
  std::optional<std::string> listed, event, after_nav, uri;
  std::string screenshot = (fs::path(LINKRILL_BINARY_DIR) / "ferrant_gui_window.png").string();
  linkrill::Result<void> shot;

  linkrill::platform::WindowOptions options;
  options.on_setup = [&](linkrill::platform::Shell& s) { shell = &s; };
  options.on_loaded = [&](WindowControl& w) {
    // The listener is registered before the command is invoked, and the event is emitted only
    // after the command's reply, so the event can't be missed. The promise is kept on `window` for
    // the next script to await. The fingerprint is upper case and the note has spaces around it on
    // purpose: the asserts expect lower case and a trimmed note.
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
                           // Asks the window as well as the page, so the refused navigation is
                           // confirmed from both sides.
                           uri = w.current_uri();
                           shot = w.save_screenshot(screenshot);
                           // Closing the window is what lets run_page return; the asserts after it
                           // then read the captured locals.
                           w.close();
                         });
          });
        });
  };
  auto ran = run_page(app, options);
  ASSERT_TRUE(ran) << ran.error().message();

  ASSERT_TRUE(listed);
  // With exceptions turned off, text that isn't JSON gives a discarded value, so the next assert
  // fails and prints the raw reply.
  auto list = nlohmann::json::parse(*listed, nullptr, false);
  ASSERT_TRUE(list.is_array()) << *listed;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["fingerprint"], std::string(64, 'a'));
  EXPECT_EQ(list[0]["note"], "办公室");
  ASSERT_TRUE(event);
  EXPECT_EQ(nlohmann::json::parse(*event, nullptr, false)["version"], "3.0.7") << *event;
  ASSERT_TRUE(after_nav);
  // Script results arrive as JSON text, hence the quotes inside the string; current_uri gives the
  // bare address.
  EXPECT_EQ(*after_nav, "\"app://localhost/index.html\"");
  EXPECT_EQ(uri, "app://localhost/index.html");
  EXPECT_TRUE(shot) << shot.error().message();
  // Stops the runtime while `app` still exists; `app` is declared later, so at scope end it would
  // be destroyed before the runtime.
  runtime.shutdown();
}

// The whole road in the real window: the one saved server is connected at
// start through the test rendezvous, and the shares are listed.
TEST(ManagerWindow, ConnectsAtStartAndListsTheShares) {
  fs::path dir = fs::path(LINKRILL_BINARY_DIR) / "ferrant_gui_window_smoke";
  fs::remove_all(dir);
  AppState state;
  linkrill::node::testing::Runtime runtime;
  App app{state, runtime.executor(), dir, {}, {}};
  testing::TestServer server;
  ASSERT_TRUE(server.start(runtime, app));
  // The server must be started first, since its fingerprint is what gets saved, and the device
  // must be saved before the page loads, since connecting at start works from the saved one.
  ASSERT_TRUE(device_add(app, server.server->fingerprint(), "测试服务器"));

  std::optional<std::string> rows;
  std::string screenshot = (fs::path(LINKRILL_BINARY_DIR) / "ferrant_gui_window_smoke.png").string();
  linkrill::Result<void> shot;
  linkrill::platform::WindowOptions options;
  options.on_loaded = [&](WindowControl& w) {
    // Polls up to 1800 times, 50 ms apart, so it gives up after about 90 seconds. It then returns
    // whatever is there, and the asserts show the rows and badge reached instead of the test
    // hanging.
    w.run_script(
        "const names = () => [...document.querySelectorAll('#file-rows tr')].map((r) => r.dataset.name);"
        "const badge = () => document.getElementById('conn-badge').textContent;"
        // Both the rows and the badge, which a loaded machine may draw apart.
        "for (let i = 0; i < 1800 && (names().length === 0 || badge() !== '已连接'); i++)"
        "  await new Promise((r) => setTimeout(r, 50));"
        "return {rows: names(), badge: badge()};",
        [&](linkrill::Result<std::string> r) {
          rows = r ? *r : "failed: " + r.error().message();
          // Two frames later the window shows what the page drew.
          w.run_script("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                       "await new Promise((r) => setTimeout(r, 300)); return true;",
                       [&](linkrill::Result<std::string>) {
                         // The frame script's own result is ignored: the screenshot is taken and
                         // the window closed even if that wait failed, otherwise run_page would
                         // not return.
                         shot = w.save_screenshot(screenshot);
                         w.close();
                       });
        });
  };
  auto ran = run_page(app, options);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(rows);
  auto seen = nlohmann::json::parse(*rows, nullptr, false);
  EXPECT_EQ(seen["rows"], nlohmann::json::array({"docs", "locked"})) << *rows;
  EXPECT_EQ(seen["badge"], "已连接") << *rows;
  EXPECT_TRUE(shot) << shot.error().message();
  // Moves the task handle out of the state before disconnecting and leaves nullopt behind, so the
  // test still owns it afterwards.
  auto keeper = state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
  (void)runtime.run(client_disconnect(app));
  // Waits for the task to end before `app`, `runtime` and `state` leave scope.
  if (keeper) (void)runtime.run(keeper->join());
}

}  // namespace
}  // namespace ferrant_gui
