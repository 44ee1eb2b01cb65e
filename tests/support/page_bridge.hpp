// Test-only: serves a program's embedded page on 127.0.0.1 and carries page
// calls, answers and events over a WebSocket to the program's dispatcher, so
// that a browser drives the real program. Never linked into the programs.
//
// Every request must carry the bridge's random token as the first path
// segment ("/<token>/index.html", "/<token>/ws"); the WebSocket also needs
// the bridge's own Origin and Host. Messages are JSON text frames:
//   page -> bridge  {"type":"invoke","id":N,"command":"...","args":{...}}
//                   {"type":"dialog","answer":"path"|null}   next dialog's answer
//                   {"type":"drop","paths":[...]}             a desktop drop
//   bridge -> page  {"type":"answer","id":N,"ok":true,"value":...}
//                   {"type":"answer","id":N,"ok":false,"error":"text"}
//                   {"type":"event","event":"name","payload":...}
//                   {"type":"error","message":"text"}         a refused message
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/common/async.hpp"
#include "net/common/error.hpp"
#include "platform/webview/shell.hpp"

namespace linkrill::testing {

struct BridgeLimits {
  size_t max_message = 1 << 20;   // bytes of one WebSocket message
  size_t max_connections = 32;    // open at once
  size_t max_queued = 1024;       // outgoing messages of one connection
  size_t max_pending_dialogs = 64;
  std::chrono::milliseconds request_deadline{10'000};  // for a request head
};

class PageBridge {
 public:
  static Result<std::unique_ptr<PageBridge>> start(Executor executor, platform::PageFiles page,
                                                   platform::Dispatcher dispatcher, BridgeLimits limits = {});
  ~PageBridge();

  uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:<port>/<token>/index.html
  std::string url() const;
  platform::Shell& shell();
  // Stops accepting and closes every connection.
  void stop();

  struct Impl;

 private:
  explicit PageBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One WebSocket frame, for the bridge and its test clients; client frames
// are masked with `mask`.
std::string encode_ws_frame(uint8_t opcode, std::string_view payload, std::optional<uint32_t> mask = std::nullopt,
                            bool fin = true);
// Reads one frame the bridge sent (unmasked), blocking: its opcode and
// payload, or opcode -1 when the connection ended; for test clients.
std::pair<int, std::string> read_ws_frame(asio::ip::tcp::socket& socket);
// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string ws_accept_key(std::string_view key);

}  // namespace linkrill::testing
