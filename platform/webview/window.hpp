// The desktop window: a WebKitGTK 4.1 view of a page embedded in the
// program, served from the "app" scheme (registered secure), with page calls
// through a script message handler that replies, events by calling into the
// page, GTK native dialogs and desktop drops turned into paths. The view only
// shows its own scheme: navigation elsewhere and new windows are refused.
//
// The page reaches the program through host.js, served beside the page files
// as "/host.js": host.invoke(command, args) -> Promise, host.listen(event, fn)
// -> unlisten function, host.sep (the path separator).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "net/common/error.hpp"
#include "platform/webview/shell.hpp"

namespace linkrill::platform {

struct WindowSpec {
  std::string title;
  int width = 1100;
  int height = 720;
  int min_width = 900;
  int min_height = 600;
  std::string page = "/index.html";
};

// What a test drives the open window with. Everything runs on the window's
// thread; `done` callbacks come back there too.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Awaits `body` as the body of an async function in the page and gives
  // its result as JSON text, or the exception's text as a failure.
  virtual void run_script(std::string body, std::function<void(Result<std::string>)> done) = 0;
  // The address the view shows.
  virtual std::string current_uri() = 0;
  // Writes the whole window, decorations included, as PNG.
  virtual Result<void> save_screenshot(const std::string& png_path) = 0;
  virtual void close() = 0;
};

struct WindowOptions {
  // Called once when the window has been created, before the page loads.
  std::function<void(Shell&)> on_setup;
  // Called once the page has loaded for the first time.
  std::function<void(WindowControl&)> on_loaded;
};

// Opens the window and runs the GTK main loop on the calling thread until
// the window closes. Fails at once when there is no display.
Result<void> run_window(const WindowSpec& spec, PageFiles page, Dispatcher dispatcher, WindowOptions options = {});

}  // namespace linkrill::platform
