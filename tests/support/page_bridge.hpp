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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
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

// What a bridge program's tests ask of the page calls, one control line at
// a time (each answered by one line):
//   count COMMAND         how many calls of COMMAND arrived so far
//   delay COMMAND MS      the answer of the next call of COMMAND reaches the
//                         page MS ms after the program gave it: "delayed"
//   fail COMMAND TEXT     the next call of COMMAND is answered with the
//                         failure TEXT and not run: "failing"
//   refuse COMMAND TEXT   every call of COMMAND is, until "allow COMMAND":
//                         "refusing", "allowed"
//   emit EVENT JSON       the program sends the page an event: "emitted"
class CallControls {
 public:
  explicit CallControls(Executor executor) : executor_(executor) {}
  // `inner` behind the controls.
  platform::Dispatcher wrap(platform::Dispatcher inner);
  // The answer to a control line, or nullopt for a line that is none of the above.
  std::optional<std::string> control(platform::Shell& shell, const std::string& line);

 private:
  struct Rule {
    std::optional<std::chrono::milliseconds> delay;
    std::optional<std::string> failure;
  };
  Executor executor_;
  std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
  std::map<std::string, Rule> next_;
  std::map<std::string, std::string> refused_;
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
