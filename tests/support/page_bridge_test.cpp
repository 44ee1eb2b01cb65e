/*
 * Drives a running PageBridge over real sockets, with a small blocking client as the browser and a
 * three-command dispatcher as the program. The fixture starts a bridge and a runtime for each
 * test; a client sends an HTTP head and, once upgraded, trades WebSocket frames on the same
 * socket. Replies are read in arrival order, so a test has to take each message it caused before
 * it looks for the next. The checks cover who may connect, how messages are carried, which
 * mistakes earn an error and which end the connection, and that inline commands do not overlap.
 */
#include "net/common/runtime.hpp"
#include "tests/support/page_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace linkrill::testing {
namespace {

using asio::ip::tcp;
using nlohmann::json;

const uint8_t kPage[] = {139, 0, 128, 'h', 'i', 3};  // Brotli of "hi"
const platform::EmbeddedFile kFiles[] = {{"/index.html", "text/html; charset=utf-8", {kPage, sizeof kPage}, 2}};

// A blocking client speaking just enough HTTP and WebSocket.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};

  explicit Client(uint16_t port) { socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}); }

  // Returns the reply up to and including the blank line, or an empty text when the connection
  // ends first, which fails a caller's starts_with check. Bytes read past the blank line are
  // dropped, so this suits only replies whose body or following frames the test does not need.
  std::string request(const std::string& head) {
    asio::write(socket, asio::buffer(head));
    std::string buf;
    std::error_code ec;
    size_t n = asio::read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    return ec ? "" : buf.substr(0, n);
  }
  // A client frame has to be masked: the "unmasked" case below shows the bridge closing the
  // connection with 1002 otherwise.
  void send(uint8_t opcode, std::string_view payload) {
    asio::write(socket, asio::buffer(encode_ws_frame(opcode, payload, 0x11223344u)));
  }
  void send_raw(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
  // The next frame: opcode and payload (server frames are not masked).
  std::pair<int, std::string> frame() { return read_ws_frame(socket); }
  // Parsing with exceptions off turns bad JSON into a discarded value, so the test fails on its
  // comparison instead of on a parse exception.
  json message() {
    auto [op, payload] = frame();
    EXPECT_EQ(op, 1) << payload;
    return json::parse(payload, nullptr, false);
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PageBridge::start(runtime.executor(), platform::PageFiles(kFiles),
                                     [this](platform::Shell& shell, platform::PageCall& call) {
                                       // The counter goes up on entry and down before the answer,
                                       // and the sleep widens the time in which a second call
                                       // could be seen inside.
                                       if (call.command == "slow") {
                                         // An inline command that takes a while, watched for overlap.
                                         int now = ++in_flight;
                                         int seen = most_in_flight.load();
                                         // Raises the recorded maximum without a lock. A failed
                                         // exchange reloads seen, so the loop ends once the stored
                                         // value is at least now: with 1 stored and now 2 it
                                         // stores 2, and if another thread stored 2 first it
                                         // stops.
                                         while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
                                         }
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         --in_flight;
                                         call.respond(platform::Answer::value(json(true)));
                                       } else if (call.command == "echo") {
                                         call.respond(platform::Answer::value(*call.args));
                                       } else if (call.command == "pick") {
                                         // The answer comes later, from the dialog's callback, so
                                         // respond is copied into it; call is only a reference and
                                         // may be gone by then. A dialog without a path answers
                                         // JSON null.
                                         shell.file_dialog({platform::DialogKind::PickFolder, {}, {}},
                                                           [r = call.respond](std::optional<std::string> p) {
                                                             r(platform::Answer::value(p ? json(*p) : json()));
                                                           });
                                       } else {
                                         // False tells the bridge that the command is unknown, and
                                         // the page then gets unknown_command_text as the error.
                                         return false;
                                       }
                                       return true;
                                     },
                                     BridgeLimits{.max_message = 4096});
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise use a null
    // bridge.
    ASSERT_TRUE(started) << started.error().message();
    bridge = std::move(*started);
  }
  void TearDown() override {
    // The bridge goes before the runtime whose executor it was given. The counters are declared
    // before both, so they outlive the dispatcher that writes to them through this.
    bridge.reset();
    runtime.shutdown();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }
  // The token and origin are parameters so that a test can spoil one of them while the rest of the
  // upgrade request stays valid.
  std::string ws_head(const std::string& token, const std::string& origin) const {
    return "GET /" + token + "/ws HTTP/1.1\r\nHost: " + host() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + origin + "\r\n\r\n";
  }
  std::unique_ptr<Client> open_page() {
    auto c = std::make_unique<Client>(bridge->port());
    auto head = c->request(ws_head(bridge->token(), "http://" + host()));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    return c;
  }
  // Returns the next message, whatever it is, without comparing ids. It fits only commands whose
  // first message is their answer, which is why "pick" is sent by hand: an event comes before its
  // answer.
  json invoke(Client& c, uint64_t id, const std::string& command, const json& args) {
    c.send(1, json{{"type", "invoke"}, {"id", id}, {"command", command}, {"args", args}}.dump());
    return c.message();
  }

  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  Runtime runtime{2};
  std::unique_ptr<PageBridge> bridge;
};

TEST_F(Bridge, AcceptKeyMatchesTheProtocolExample) {
  // The key and the accept value are the worked pair from the WebSocket standard, so this checks
  // the digest without a handshake.
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(Bridge, RefusesWrongTokenHostOrOrigin) {
  const std::string token = bridge->token();
  std::string wrong = token;
  // Changes one character and keeps the length, picking a letter that differs from the one there,
  // so the result cannot equal the real token by chance.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  // The first case is the valid request, and most of the others differ from a valid one in a
  // single point, so a status names its cause. A missing token gives 403 even for a file that
  // exists, while an unknown file gives 404 only behind the right token.
  const Case cases[] = {
      {"page", "GET /" + token + "/index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 200"},
      {"no token", "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 403"},
      {"wrong token", "GET /" + wrong + "/index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 403"},
      {"short token", "GET /" + token.substr(1) + "/index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
       "HTTP/1.1 403"},
      {"other host name", "GET /" + token + "/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 403"},
      {"unknown file", "GET /" + token + "/x.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 404"},
      {"not GET", "POST /" + token + "/index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "HTTP/1.1 405"},
      {"garbage", "hello\r\n\r\n", "HTTP/1.1 400"},
      {"socket, right origin", ws_head(token, "http://" + host()), "HTTP/1.1 101"},
      {"socket, wrong token", ws_head(wrong, "http://" + host()), "HTTP/1.1 403"},
      {"socket, foreign origin", ws_head(token, "http://example.test"), "HTTP/1.1 403"},
      {"socket, no origin", ws_head(token, ""), "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    // Each case has its own connection, so a refusal that closes the socket cannot affect the next
    // one.
    Client client(bridge->port());
    auto head = client.request(c.head);
    EXPECT_TRUE(head.starts_with(c.status)) << c.name << ": " << head;
    if (std::string(c.name) == "page") {
      EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'; script-src 'self'"), std::string::npos);
    }
  }
}

TEST_F(Bridge, CarriesCallsAnswersEventsAndTestControls) {
  auto page = open_page();
  auto answer = invoke(*page, 7, "echo", {{"a", "文件"}});
  EXPECT_EQ(answer, (json{{"type", "answer"}, {"id", 7}, {"ok", true}, {"value", {{"a", "文件"}}}}));
  answer = invoke(*page, 8, "nope", json::object());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], platform::unknown_command_text("nope"));

  // A dialog waits for the test's answer; the page sees that it opened.
  page->send(1, R"({"type":"invoke","id":9,"command":"pick","args":{}})");
  // The event has to be read before the answer is sent: it shows that the dialog is open, and it
  // would otherwise be taken for the answer to call 9.
  auto opened = page->message();
  EXPECT_EQ(opened["event"], "bridge-dialog");
  EXPECT_EQ(opened["payload"]["kind"], "folder");
  page->send(1, R"({"type":"dialog","answer":"/home/u/下载"})");
  answer = page->message();
  EXPECT_EQ(answer["id"], 9);
  EXPECT_EQ(answer["value"], "/home/u/下载");

  page->send(1, R"({"type":"drop","paths":["/a b","/c"]})");
  auto dropped = page->message();
  // The inner list holds two plain strings, so the JSON library builds an array from it, while the
  // lists of key and value pairs become objects.
  EXPECT_EQ(dropped, (json{{"type", "event"}, {"event", "drag-drop"}, {"payload", {{"paths", {"/a b", "/c"}}}}}));

  bridge->shell().emit("update-available", {{"version", "3.0.7"}});
  EXPECT_EQ(page->message()["payload"]["version"], "3.0.7");
}

TEST_F(Bridge, GarbledAndOversizedFramesGetAClearErrorAndServingGoesOn) {
  {
    auto page = open_page();
    const std::pair<std::string, std::string> refused[] = {
        {"not json", "malformed message"},
        {R"({"type":"invoke","id":"1","command":"echo"})", "invoke: bad id"},
        {R"({"type":"invoke","id":-1,"command":"echo"})", "invoke: bad id"},
        {R"({"type":"invoke","id":1,"command":"echo","args":[]})", "invoke: arguments are not an object"},
        {R"({"type":"invoke","id":1,"id":2,"command":"echo"})", "malformed message"},
        {R"({"type":"launch"})", "unknown message type"},
        {R"([1])", "message without a type"},
        {"\xff\xfe", "malformed message"},
    };
    // The whole table runs on one connection, which shows that a refused message leaves it open.
    // Only the start of the text is compared, so the bridge may add detail after it.
    for (const auto& [text, why] : refused) {
      page->send(1, text);
      auto m = page->message();
      EXPECT_EQ(m["type"], "error") << text;
      EXPECT_TRUE(m["message"].get<std::string>().starts_with(why)) << text << ": " << m;
    }
    page->send(2, "bytes");
    EXPECT_EQ(page->message()["message"], "binary messages are not accepted");
    // A message in two pieces is put together.
    page->send_raw(encode_ws_frame(1, R"({"type":"invoke","id":3,)", 1u, false) +
                   encode_ws_frame(0, R"("command":"echo"})", 2u));
    EXPECT_EQ(page->message()["ok"], true);
  }
  struct Fatal {
    const char* name;
    std::string bytes;
    uint16_t code;
  };
  // Each entry breaks the framing itself, which ends the connection: 1002 is a protocol error,
  // 1009 a message too big. The 5000 spaces exceed the fixture's limit of 4096. The header-only
  // entry announces a huge 64-bit length and sends nothing more, so the bridge has to refuse on
  // the length alone or the read below would block.
  const Fatal fatal[] = {
      {"unmasked", encode_ws_frame(1, "{}"), 1002},
      {"oversized", encode_ws_frame(1, std::string(5000, ' '), 5u), 1009},
      {"oversized by its header only", std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10), 1009},
      {"reserved bits", std::string("\xc1\x80\0\0\0\0", 6), 1002},
      {"unknown opcode", encode_ws_frame(3, "", 1u), 1002},
      {"stray continuation", encode_ws_frame(0, "x", 1u), 1002},
  };
  for (const auto& f : fatal) {
    auto page = open_page();
    page->send_raw(f.bytes);
    auto [op, payload] = page->frame();
    // Opcode 8 is a close frame. The two assertions are fatal because the next lines index the
    // payload.
    ASSERT_EQ(op, 8) << f.name;
    ASSERT_GE(payload.size(), 2u);
    // The code is sent high byte first: 0x03 and 0xEA give 768 + 234 = 1002. The casts matter
    // where char is signed, since 0xEA would otherwise turn negative.
    EXPECT_EQ((uint8_t(payload[0]) << 8) | uint8_t(payload[1]), f.code) << f.name;
    EXPECT_FALSE(payload.substr(2).empty()) << f.name;
    EXPECT_EQ(page->frame().first, -1) << f.name;  // and the connection ends
    // The bridge still serves.
    auto next = open_page();
    EXPECT_EQ(invoke(*next, 1, "echo", {{"k", 1}})["ok"], true) << f.name;
  }
}

// Inline commands from two pages run one at a time, as in the window.
TEST_F(Bridge, InlineCommandsOfTwoPagesNeverOverlap) {
  constexpr int kCalls = 6;
  auto a = open_page();
  auto b = open_page();
  // The calls go out on both pages before any answer is read, so work from both is waiting at the
  // bridge together. Waiting for each answer in turn would hide an overlap.
  for (int i = 0; i < kCalls; ++i)
    for (Client* c : {a.get(), b.get()})
      c->send(1, json{{"type", "invoke"}, {"id", i}, {"command", "slow"}, {"args", json::object()}}.dump());
  for (Client* c : {a.get(), b.get()})
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(c->message()["ok"], true);
  // Exactly 1 also proves that the slow command ran, since the maximum starts at 0.
  EXPECT_EQ(most_in_flight.load(), 1);
}

}  // namespace
}  // namespace linkrill::testing
