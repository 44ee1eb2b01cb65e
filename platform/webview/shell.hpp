// What a program's window stands on, whichever shell shows it: page calls
// (a command name, an argument object and a one-time answer), events sent to
// the page, native file dialogs, and the page files embedded in the program.
// The WebKitGTK window (window.hpp) and the loopback test bridge both
// implement Shell, so one dispatcher serves both. No GTK type appears here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/common/error.hpp"

namespace linkrill::platform {

// A command's answer: one JSON value (as JSON text), or a failure text that
// the page shows as it is.
struct Answer {
  bool ok = true;
  std::string body;

  static Answer value(const nlohmann::json& v);
  static Answer value(const nlohmann::ordered_json& v);  // keeps key order
  static Answer failure(std::string text) { return Answer{false, std::move(text)}; }
};

// Delivers the answer to the page; callable from any thread, once.
using Responder = std::function<void(Answer)>;

struct PageCall {
  std::string command;
  std::shared_ptr<const nlohmann::json> args;  // always an object
  Responder respond;
};

enum class DialogKind { PickFolder, OpenFile, SaveFile };

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::string file_name;  // prefilled name of a save dialog
  // Filters of an open dialog: a name and its glob patterns.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// The chosen path, or nullopt when the user cancelled.
using DialogDone = std::function<void(std::optional<std::string>)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event with a JSON payload to the page; any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Opens a native dialog; `done` runs once, on some thread, when it closes.
  virtual void file_dialog(DialogRequest request, DialogDone done) = 0;
};

// Handles one page call and answers it through call.respond, then or later.
// Returns false for a command it does not know; the shell then answers with
// its own unknown-command failure.
using Dispatcher = std::function<bool(Shell&, PageCall&)>;

// The shell's failure for a command that no dispatcher handled.
std::string unknown_command_text(std::string_view command);

// The desktop drop event: payload {"paths": [...]}.
inline constexpr std::string_view kDropEvent = "drag-drop";

// ---------------------------------------------------------------------------
// Page files: stored Brotli-compressed inside the program (see the
// linkrill_embed_pages CMake function) and served from memory.

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // uncompressed
};

class PageFiles {
 public:
  PageFiles() = default;
  explicit PageFiles(std::span<const EmbeddedFile> files) : files_(files) {}
  // The file at `path` (with its leading "/"), decompressed; NotFound when
  // it is not one of the page's files.
  Result<std::string> read(std::string_view path) const;
  std::optional<std::string_view> mime(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// The content-security policy every page is served with: nothing but its own
// origin, no inline script, no frames, no plug-ins.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";


}  // namespace linkrill::platform
