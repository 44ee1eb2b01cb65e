#include "tests/support/page_bridge.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/common/channels.hpp"
#include "net/common/hash.hpp"
#include "net/common/json.hpp"
#include "net/common/log.hpp"
#include "net/common/timeout.hpp"

namespace linkrill::testing {

using asio::ip::tcp;
using nlohmann::json;

// serve_inner turns to these files for /host.js alone; other paths are read from the page given to
// start.
const platform::PageFiles& bridge_host_files();

namespace {

auto logger() { return log::get("linkrill::page_bridge"); }

// Takes whole groups of three bytes, then pads the one or two left over. The single byte 0x4D
// becomes v = 0x4D0000, whose top two sextets are 19 and 16, giving "TQ==". The bound `i + 2 <
// in.size()` also holds for inputs shorter than three bytes, where a subtraction would wrap.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Goes through all bytes instead of stopping at the first difference, so that the time taken does
// not show how much of a guess was right. A different length is refused at once.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  // A missing header reads as empty, so callers compare the value directly and need no separate
  // case for absence.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Expects a head that contains a line end, as read_head delivers. The target lies between the
// first and the last space: in "GET /a HTTP/1.1" these are at 3 and 6, so it is the two characters
// from 4. One space alone (a == b) means there is no version, and the head is refused.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || a == b || line.substr(b + 1).substr(0, 5) != "HTTP/") return std::nullopt;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view h = head.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string value(h.substr(colon + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    // For a value of blanks alone the string is already empty here; npos + 1 wraps to 0 and the
    // erase does nothing.
    value.erase(value.find_last_not_of(" \t") + 1);
    // Names are stored in lower case because HTTP treats them without regard to case. When a
    // header is repeated, the last value wins.
    r.headers[lower(std::string(h.substr(0, colon)))] = value;
    pos = end + 2;
  }
  return r;
}

// `extra` is zero or more whole header lines, each with its own line end, because the blank line
// that ends the head follows it directly.
std::string http_response(std::string_view status, std::string_view type, std::string_view body,
                          std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
                    std::string(extra) + "\r\n";
  out += body;
  return out;
}

// Shared by the coroutine that serves it and, for short times, by senders. Other code puts encoded
// frames into `out` and leaves the socket to the connection's own coroutines, so a send from
// another thread does not write into the middle of a frame.
struct Conn {
  explicit Conn(tcp::socket s, size_t queued) : socket(std::move(s)), out(queued) {}
  tcp::socket socket;
  BoundedQueue<std::string> out;  // encoded frames

  // Queues a text message; a peer that stops reading loses its connection.
  void send(const json& message) { send_text(message.dump(-1, ' ', false, json::error_handler_t::replace)); }
  void send_text(const std::string& text) {
    std::string frame = encode_ws_frame(1, text);
    // Does not wait for room: the caller may be inside a dispatcher call, and a page that does not
    // read would then hold up the others. Closing the queue ends write_frames, which shuts the
    // socket down.
    if (out.try_send(std::move(frame)) == Offer::Full) {
      logger()->warn("page connection does not read its messages; closing it");
      out.close();
    }
  }
  void close_with(uint16_t code, std::string_view reason) {
    // The code goes out high byte first: 1002 is 0x03EA, so 03 then EA. Control frames may carry
    // 125 bytes at most, and two for the code plus 120 of reason stay within that.
    std::string payload{char(code >> 8), char(code & 0xff)};
    payload += reason.substr(0, 120);
    out.try_send(encode_ws_frame(8, payload));
    out.close();
  }
};

}  // namespace

// The Shell that dispatcher calls see. It is held by shared_ptr because the accept loop and
// running connections use it after PageBridge has let go of it.
struct PageBridge::Impl : platform::Shell, std::enable_shared_from_this<Impl> {
  Impl(Executor ex, platform::PageFiles page, platform::Dispatcher dispatcher, BridgeLimits limits)
      : executor(ex), acceptor(asio::make_strand(ex)), page(page), dispatcher(std::move(dispatcher)), limits(limits) {}

  Executor executor;
  tcp::acceptor acceptor;
  platform::PageFiles page;
  platform::Dispatcher dispatcher;
  BridgeLimits limits;
  std::string token;
  // Set in start before the accept loop is spawned and not changed afterwards, like the token, so
  // both are read without the mutex.
  uint16_t port = 0;

  // Guards the two registries, next_id, stopped and both dialog queues. It is released before
  // callbacks run or messages are sent. A dispatcher call may take it while dispatch_mutex is
  // held, so never take the two the other way round.
  std::mutex mutex;
  std::mutex dispatch_mutex;  // held across one dispatcher call
  // Weak, so that a registry entry does not keep a connection alive; serve owns it and removes its
  // id from both maps at the end.
  std::map<uint64_t, std::weak_ptr<Conn>> sockets;  // every open connection
  std::map<uint64_t, std::weak_ptr<Conn>> pages;    // those that speak WebSocket
  uint64_t next_id = 0;
  bool stopped = false;
  // At most one of these two queues has entries: an answer is stored when nobody waits, and a
  // waiter is stored when no answer is ready. Both are served oldest first.
  std::deque<std::optional<std::string>> dialog_answers;
  std::deque<platform::DialogDone> dialog_waiters;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void emit(std::string_view event, const json& payload) override {
    json message = {{"type", "event"}, {"event", std::string(event)}, {"payload", payload}};
    // Strong references are collected under the mutex and used after it is released, so a
    // connection that ends meanwhile stays valid until its send is done.
    std::vector<std::shared_ptr<Conn>> to;
    {
      std::lock_guard g(mutex);
      for (auto& [id, w] : pages) {
        if (auto c = w.lock()) to.push_back(std::move(c));
      }
    }
    for (auto& c : to) c->send(message);
  }

  void file_dialog(platform::DialogRequest request, platform::DialogDone done) override {
    json shown = {{"kind", request.kind == platform::DialogKind::PickFolder ? "folder"
                           : request.kind == platform::DialogKind::SaveFile ? "save"
                                                                             : "open"},
                  {"file_name", request.file_name}};
    // The outer optional says whether the dialog can be answered now, the inner one whether a path
    // was chosen. An engaged outer with an empty inner is a cancelled dialog.
    std::optional<std::optional<std::string>> ready;
    {
      std::lock_guard g(mutex);
      if (!dialog_answers.empty()) {
        ready = std::move(dialog_answers.front());
        dialog_answers.pop_front();
      } else if (dialog_waiters.size() < limits.max_pending_dialogs) {
        dialog_waiters.push_back(std::move(done));
      } else {
        // emplace is needed: assigning std::nullopt would empty the outer optional, and `done`
        // would then never be called.
        ready.emplace(std::nullopt);  // too many open: this one is cancelled
      }
    }
    // Sent after the waiter is queued, so that an answer prompted by this event finds it. It also
    // goes out when the answer was there beforehand. `done` is still whole below, as it is moved
    // away just in the branch that leaves `ready` empty.
    emit("bridge-dialog", shown);
    if (ready) done(std::move(*ready));
  }

  void answer_dialog(std::optional<std::string> answer) {
    platform::DialogDone waiter;
    {
      std::lock_guard g(mutex);
      if (dialog_waiters.empty()) {
        // With nobody waiting, the answer is kept for a later dialog; beyond the limit it is
        // dropped.
        if (dialog_answers.size() < limits.max_pending_dialogs) dialog_answers.push_back(std::move(answer));
        return;
      }
      waiter = std::move(dialog_waiters.front());
      dialog_waiters.pop_front();
    }
    waiter(std::move(answer));
  }

  Task<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      // Each socket gets a strand of its own, on which its reading, its writing and the close
      // posted by stop run one after the other.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
      if (ec) {
        // A closed acceptor ends the loop; other errors concern one attempt to accept, and the
        // loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      auto conn = std::make_shared<Conn>(std::move(socket), limits.max_queued);
      uint64_t id;
      {
        std::lock_guard g(mutex);
        // stop may have run after this socket was accepted. Checking under the same mutex that
        // guards the registration means a connection is either seen by stop or dropped here.
        if (stopped) co_return;
        if (sockets.size() >= limits.max_connections) {
          std::error_code ignored;
          conn->socket.close(ignored);
          continue;
        }
        id = next_id++;
        sockets[id] = conn;
      }
      asio::co_spawn(conn->socket.get_executor(), serve(conn, id), asio::detached);
    }
  }

  // The one place where a connection is taken down, whichever way serve_inner returned. Erasing
  // from `pages` does nothing for a connection that never became a WebSocket.
  Task<void> serve(std::shared_ptr<Conn> conn, uint64_t id) {
    auto self = shared_from_this();
    co_await serve_inner(conn, id);
    std::error_code ignored;
    conn->socket.close(ignored);
    std::lock_guard g(mutex);
    sockets.erase(id);
    pages.erase(id);
  }

  Task<Result<std::string>> read_head(std::shared_ptr<Conn> conn) {
    std::string buf;
    // A head over 16 KiB fails the read. The buffer may hold bytes past the blank line, which the
    // resize to n drops, so a client has to wait for the handshake answer before sending frames.
    auto [ec, n] = co_await asio::async_read_until(conn->socket, asio::dynamic_buffer(buf, 16 * 1024), "\r\n\r\n",
                                                   use_tuple);
    if (ec) co_return fail(ErrorKind::InvalidData, "bad request head: " + ec.message());
    buf.resize(n);
    co_return buf;
  }

  // Takes the response by value, so the coroutine itself owns the bytes until the write has
  // finished.
  Task<void> reply(std::shared_ptr<Conn> conn, std::string response) {
    co_await asio::async_write(conn->socket, asio::buffer(response), use_tuple);
    std::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Task<void> serve_inner(std::shared_ptr<Conn> conn, uint64_t id) {
    auto head = co_await with_timeout(limits.request_deadline, read_head(conn),
                                      Error(ErrorKind::TimedOut, "request head timed out"));
    if (!head) co_return;
    auto request = parse_head(*head);
    if (!request) co_return co_await reply(conn, http_response("400 Bad Request", "text/plain", "bad request"));
    // The Host check keeps other names for this address (rebinding) out.
    if (request->header("host") != "127.0.0.1:" + std::to_string(port)) {
      co_return co_await reply(conn, http_response("403 Forbidden", "text/plain", "wrong host"));
    }
    // The query is cut off first and plays no part in the token check or the file lookup.
    std::string target = request->target.substr(0, request->target.find('?'));
    std::string prefix = "/" + token + "/";
    // The prefix includes both slashes. With a token "ab" it is "/ab/", so "/ab/index.html" passes
    // and leaves "/index.html", while "/ab" is too short and gets 403.
    if (target.size() < prefix.size() || !same_secret(std::string_view(target).substr(0, prefix.size()), prefix)) {
      co_return co_await reply(conn, http_response("403 Forbidden", "text/plain", "wrong token"));
    }
    if (request->method != "GET") {
      co_return co_await reply(conn, http_response("405 Method Not Allowed", "text/plain", "GET only"));
    }
    std::string path = "/" + target.substr(prefix.size());
    if (path == "/ws") co_return co_await websocket(conn, id, *request);
    if (path == "/") path = "/index.html";
    // Decided before the page's files are consulted, so a page file called /host.js would not be
    // reached. The path is renamed so that both the read and the type lookup use the name in the
    // other set.
    const bool host_script = path == "/host.js";
    const platform::PageFiles& files = host_script ? bridge_host_files() : page;
    if (host_script) path = "/bridge_host.js";
    auto body = files.read(path);
    if (!body) co_return co_await reply(conn, http_response("404 Not Found", "text/plain", "not found"));
    co_await reply(conn, http_response("200 OK", *files.mime(path), *body,
                                       "Content-Security-Policy: " + std::string(platform::kPagePolicy) + "\r\n"));
  }

  // `request` is a reference into serve_inner's frame; it stays valid because serve_inner awaits
  // this coroutine to its end.
  Task<void> websocket(std::shared_ptr<Conn> conn, uint64_t id, const Request& request) {
    std::string key = request.header("sec-websocket-key");
    bool upgrade = lower(request.header("upgrade")) == "websocket" &&
                   lower(request.header("connection")).find("upgrade") != std::string::npos &&
                   request.header("sec-websocket-version") == "13" && !key.empty();
    if (!upgrade) co_return co_await reply(conn, http_response("400 Bad Request", "text/plain", "not a WebSocket"));
    // Browsers let pages of other origins open WebSockets but name the origin, so it is compared
    // here. A client other than a browser must send the same header, because a missing one reads
    // as empty and is refused.
    if (request.header("origin") != origin()) {
      co_return co_await reply(conn, http_response("403 Forbidden", "text/plain", "wrong origin"));
    }
    std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + ws_accept_key(key) + "\r\n\r\n";
    // Listed before the answer goes out: a page that sees its socket open may
    // be sent an event at once. Frames queued meanwhile go after the answer.
    {
      std::lock_guard g(mutex);
      pages[id] = conn;
    }
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(accept), use_tuple);
    if (ec) co_return;
    using namespace asio::experimental::awaitable_operators;
    // Waits for both halves, and each ends the other: the reader closes the queue, which wakes the
    // writer, and the writer shuts the socket down, which fails a pending read. The writer starts
    // after the handshake answer is written, so the two writes cannot mix.
    co_await (read_frames(conn) && write_frames(conn));
  }

  Task<void> write_frames(std::shared_ptr<Conn> conn) {
    for (;;) {
      auto item = co_await conn->out.recv();
      if (!item || !*item) break;
      auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(**item), use_tuple);
      if (ec) break;
    }
    std::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // False for any error, including an end of stream before n bytes. The memory at `to` must stay
  // in place until the read completes; callers pass buffers in their own coroutine frame.
  Task<bool> read_exact(std::shared_ptr<Conn> conn, void* to, size_t n) {
    auto [ec, got] = co_await asio::async_read(conn->socket, asio::buffer(to, n), use_tuple);
    co_return !ec;
  }

  Task<void> read_frames(std::shared_ptr<Conn> conn) {
    std::string message;
    // Zero means no message is in progress; otherwise it is the opcode of the message's first
    // frame, since continuation frames carry 0 themselves.
    uint8_t message_opcode = 0;
    for (;;) {
      uint8_t h[2];
      if (!co_await read_exact(conn, h, 2)) break;
      bool fin = h[0] & 0x80;
      uint8_t opcode = h[0] & 0x0f;
      uint64_t len = h[1] & 0x7f;
      if (h[0] & 0x70) co_return conn->close_with(1002, "reserved bits set");
      if (!(h[1] & 0x80)) co_return conn->close_with(1002, "client frames must be masked");
      if (len == 126) {
        uint8_t b[2];
        if (!co_await read_exact(conn, b, 2)) break;
        // The longer length forms are high byte first: bytes 01 2C give 300.
        len = (uint64_t(b[0]) << 8) | b[1];
      } else if (len == 127) {
        uint8_t b[8];
        if (!co_await read_exact(conn, b, 8)) break;
        len = 0;
        for (uint8_t x : b) len = (len << 8) | x;
      }
      bool control = opcode & 0x08;
      if (control && (len > 125 || !fin)) co_return conn->close_with(1002, "bad control frame");
      // Tested before the payload is allocated, and as a subtraction so that a huge 64-bit length
      // cannot wrap a sum. With a limit of 100 and 60 bytes collected, 40 remain and a frame of 50
      // is refused.
      if (!control && len > limits.max_message - std::min(message.size(), limits.max_message)) {
        co_return conn->close_with(1009, "message too big");
      }
      uint8_t mask[4];
      if (!co_await read_exact(conn, mask, 4)) break;
      std::string payload(len, '\0');
      if (len > 0 && !co_await read_exact(conn, payload.data(), len)) break;
      // The client's mask key repeats every four bytes, and the same XOR undoes it.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      switch (opcode) {
        case 0x0:
          if (!message_opcode) co_return conn->close_with(1002, "continuation without a message");
          message += payload;
          break;
        case 0x1:
        case 0x2:
          if (message_opcode) co_return conn->close_with(1002, "message interrupted");
          message_opcode = opcode;
          message = std::move(payload);
          break;
        case 0x8:
          // Sends the peer's own code back, or 1000 when its close frame carried none.
          co_return conn->close_with(payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 1000, "");
        case 0x9:
          // If the queue is full just this pong is lost; the connection is not closed as in
          // send_text. The `continue` here and for pongs leaves a half-collected message
          // untouched, as control frames may come between its parts.
          conn->out.try_send(encode_ws_frame(0xA, payload));
          continue;
        case 0xA:
          continue;
        default:
          co_return conn->close_with(1002, "unknown opcode");
      }
      if (!fin) continue;
      if (message_opcode == 0x2) {
        conn->send({{"type", "error"}, {"message", "binary messages are not accepted"}});
      } else {
        handle_text(conn, message);
      }
      message.clear();
      message_opcode = 0;
    }
    // Reached when a read fails. Without it write_frames would go on waiting and the connection
    // would never be taken down; the other exits close the queue through close_with.
    conn->out.close();
  }

  void handle_text(const std::shared_ptr<Conn>& conn, const std::string& text) {
    auto refuse = [&](const std::string& why) { conn->send({{"type", "error"}, {"message", why}}); };
    auto parsed = parse_strict_json(text);
    if (!parsed) return refuse("malformed message: " + parsed.error().message());
    const json& m = *parsed;
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) return refuse("message without a type");
    const std::string type = m["type"];
    if (type == "invoke") {
      auto id = m.contains("id") ? json_u64(m["id"]) : fail(ErrorKind::InvalidData, "missing id");
      if (!id) return refuse("invoke: bad id: " + id.error().message());
      if (!m.contains("command") || !m["command"].is_string()) return refuse("invoke: no command");
      json args = m.contains("args") ? m["args"] : json::object();
      if (!args.is_object()) return refuse("invoke: arguments are not an object");
      // The responder may be kept long after the page has gone. A weak reference lets the
      // connection end, and a late answer is dropped.
      std::weak_ptr<Conn> weak = conn;
      // Shared by all copies of the responder, so the first answer for an id goes out and further
      // ones are ignored.
      auto once = std::make_shared<std::once_flag>();
      platform::PageCall call{m["command"], std::make_shared<const json>(std::move(args)),
                              [weak, once, id = *id](platform::Answer a) {
                                std::call_once(*once, [&] {
                                  auto c = weak.lock();
                                  if (!c) return;
                                  if (!a.ok) {
                                    c->send({{"type", "answer"}, {"id", id}, {"ok", false}, {"error", a.body}});
                                    return;
                                  }
                                  // A value's body is already JSON text (Answer::value): it goes
                                  // out as it is, where parsing and printing a big listing again
                                  // cost more than the page's whole work on it.
                                  c->send_text(R"({"type":"answer","id":)" + std::to_string(id) +
                                               R"(,"ok":true,"value":)" + a.body + "}");
                                });
                              }};
      // Copied first because the dispatcher gets `call` by reference and may move parts out of it,
      // as CallControls::wrap does with `respond`.
      std::string command = call.command;
      auto respond = call.respond;
      // One call at a time over all connections, as the window's single
      // event-loop thread runs them: inline commands are never concurrent.
      std::lock_guard serial(dispatch_mutex);
      if (!dispatcher(*this, call)) respond(platform::Answer::failure(platform::unknown_command_text(command)));
    } else if (type == "dialog") {
      if (!m.contains("answer") || !(m["answer"].is_string() || m["answer"].is_null())) {
        return refuse("dialog: the answer is a path or null");
      }
      answer_dialog(m["answer"].is_null() ? std::nullopt : std::optional<std::string>(m["answer"]));
    } else if (type == "drop") {
      auto paths = m.contains("paths") ? json_string_array(m["paths"]) : fail(ErrorKind::InvalidData, "no paths");
      if (!paths) return refuse("drop: " + paths.error().message());
      // Goes to every open page, not just the one that sent the message.
      emit(platform::kDropEvent, {{"paths", *paths}});
    } else {
      refuse("unknown message type " + type);
    }
  }

  void stop() {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard g(mutex);
      // Set together with taking the list, so a connection accepted later sees it and is not
      // registered. A second call is expected, since the destructor stops the bridge again.
      stopped = true;
      for (auto& [id, w] : sockets) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    // Posted because the accept loop uses the acceptor on this strand and asio objects are not for
    // concurrent use.
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->acceptor.close(ignored);
    });
    for (auto& c : open) {
      // Closed here, not on the strand: a writer waiting on its queue is
      // held by the queue, and must be woken even if the strand never runs
      // again.
      c->out.close();
      asio::post(c->socket.get_executor(), [c] {
        std::error_code ignored;
        c->socket.close(ignored);
      });
    }
  }
};

// The returned function keeps `this`, so the CallControls must outlive it. The rule is copied out
// under the lock and applied after its release. A standing refusal comes first and leaves a
// one-time rule waiting; a one-time rule is removed as it is used. Refused calls are counted too.
platform::Dispatcher CallControls::wrap(platform::Dispatcher inner) {
  return [this, inner = std::move(inner)](platform::Shell& shell, platform::PageCall& call) {
    Rule rule;
    {
      std::lock_guard g(mutex_);
      ++counts_[call.command];
      if (auto it = refused_.find(call.command); it != refused_.end()) {
        rule.failure = it->second;
      } else if (auto it = next_.find(call.command); it != next_.end()) {
        rule = std::move(it->second);
        next_.erase(it);
      }
    }
    // A failure wins over a delay set for the same call, which then fails at once. Returning true
    // marks the call as handled, so no unknown-command answer follows.
    if (rule.failure) {
      call.respond(platform::Answer::failure(*rule.failure));
      return true;
    }
    if (rule.delay) {
      // Delays the answer, not the command, which runs right away below. The handler holds the
      // timer, because destroying it would cancel the wait.
      call.respond = [ex = executor_, ms = *rule.delay, respond = std::move(call.respond)](platform::Answer a) {
        auto timer = std::make_shared<asio::steady_timer>(ex, ms);
        timer->async_wait([timer, respond, a = std::move(a)](std::error_code) mutable { respond(std::move(a)); });
      };
    }
    return inner(shell, call);
  };
}

// Reads one line as a control word, a name and the rest. "delay x 200" holds back the answer to
// the next call of x by 200 ms. Nothing is returned for an unknown control word, so the caller can
// tell it from a handled one.
std::optional<std::string> CallControls::control(platform::Shell& shell, const std::string& line) {
  std::istringstream words(line);
  std::string control, name;
  words >> control >> name;
  if (control == "count") {
    std::lock_guard g(mutex_);
    return std::to_string(counts_[name]);
  }
  if (control == "delay") {
    long ms = 0;
    words >> ms;
    std::lock_guard g(mutex_);
    // Changes one field of the pending rule, so a delay and a failure for the same name add up,
    // and repeating a control replaces its earlier value.
    next_[name].delay = std::chrono::milliseconds(ms);
    return "delayed";
  }
  if (control == "fail") {
    std::string text;
    std::getline(words >> std::ws, text);
    std::lock_guard g(mutex_);
    next_[name].failure = text;
    return "failing";
  }
  if (control == "refuse" || control == "allow") {
    std::string text;
    std::getline(words >> std::ws, text);
    std::lock_guard g(mutex_);
    if (control == "allow") {
      refused_.erase(name);
      return "allowed";
    }
    refused_[name] = text;
    return "refusing";
  }
  if (control == "emit") {
    std::string payload;
    std::getline(words >> std::ws, payload);
    // With exceptions turned off, bad JSON comes back as a discarded value.
    auto parsed = json::parse(payload, nullptr, false);
    if (parsed.is_discarded()) return "bad-json";
    shell.emit(name, parsed);
    return "emitted";
  }
  return std::nullopt;
}

// Uses the shortest of the three length forms. A payload of 300 bytes (0x012C) gets 126, 01, 2C;
// up to 125 the length sits in the second byte itself, and beyond 65535 eight bytes follow 127.
// The mask's highest byte is written and applied first.
std::string encode_ws_frame(uint8_t opcode, std::string_view payload, std::optional<uint32_t> mask, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((uint64_t(payload.size()) >> s) & 0xff));
  }
  if (!mask) return out += payload;
  uint8_t k[4] = {uint8_t(*mask >> 24), uint8_t(*mask >> 16), uint8_t(*mask >> 8), uint8_t(*mask)};
  out.append(reinterpret_cast<const char*>(k), 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ k[i % 4]));
  return out;
}

// Blocks until a whole frame is in and returns its opcode with the payload. Opcodes are 0 to 15,
// so -1 is free to mean a failed read. The payload is taken as it stands, without unmasking.
std::pair<int, std::string> read_ws_frame(tcp::socket& socket) {
  std::error_code ec;
  auto read = [&](void* to, size_t n) {
    asio::read(socket, asio::buffer(to, n), ec);
    return !ec;
  };
  uint8_t h[2];
  if (!read(h, 2)) return {-1, ""};
  uint64_t len = h[1] & 0x7f;
  uint8_t b[8];
  if (len == 126) {
    if (!read(b, 2)) return {-1, ""};
    len = (uint64_t(b[0]) << 8) | b[1];
  } else if (len == 127) {
    if (!read(b, 8)) return {-1, ""};
    len = 0;
    for (uint8_t x : b) len = (len << 8) | x;
  }
  std::string payload(len, '\0');
  if (len > 0 && !read(payload.data(), len)) return {-1, ""};
  return {h[0] & 0x0f, payload};
}

// The fixed text is the one the WebSocket standard appends to the client's key. The 20-byte SHA-1
// digest becomes 28 characters of base64, by which the client knows that its handshake was
// understood.
std::string ws_accept_key(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::unique_ptr<PageBridge>> PageBridge::start(Executor executor, platform::PageFiles page,
                                                      platform::Dispatcher dispatcher, BridgeLimits limits) {
  auto impl = std::make_shared<Impl>(executor, page, std::move(dispatcher), limits);
  impl->token = to_hex(random_array<16>());
  std::error_code ec;
  // Port 0 lets the system pick a free one, which is read back once the acceptor is bound.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  // Each step runs if the one before worked, so `ec` still holds the first failure when it is
  // reported.
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec, "page bridge cannot listen"));
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  return std::unique_ptr<PageBridge>(new PageBridge(impl));
}

PageBridge::~PageBridge() { stop(); }
uint16_t PageBridge::port() const { return impl_->port; }
const std::string& PageBridge::token() const { return impl_->token; }
std::string PageBridge::url() const { return impl_->origin() + "/" + impl_->token + "/index.html"; }
// The reference is good for as long as the bridge object exists.
platform::Shell& PageBridge::shell() { return *impl_; }
void PageBridge::stop() { impl_->stop(); }

}  // namespace linkrill::testing
