// The invoke round trip through the page bridge: a page call sent over the
// loopback WebSocket, dispatched inline, answered; median and 99th
// percentile over 1,000 calls. The last line is the median in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "net/common/runtime.hpp"
#include "tests/support/page_bridge.hpp"

using asio::ip::tcp;
using namespace linkrill;

// The bridge's handler hands each call's arguments straight back. The client upgrades a plain
// blocking socket to a WebSocket by hand and sends the next call only when the last answer is in,
// so a sample never includes waiting behind another call. A failed start, handshake or answer ends
// the run with 1.
int main() {
  Runtime runtime(2);
  auto bridge = testing::PageBridge::start(runtime.executor(), platform::PageFiles(),
                                           [](platform::Shell&, platform::PageCall& call) {
                                             call.respond(platform::Answer::value(*call.args));
                                             return true;
                                           });
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().message().c_str());
    return 1;
  }
  std::string host = "127.0.0.1:" + std::to_string((*bridge)->port());
  // This io_context is never run: every client call on the socket blocks in main.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), (*bridge)->port()});
  // Nagle's algorithm could hold a small frame back and add that wait to the round trip.
  s.set_option(tcp::no_delay(true));
  std::string head = "GET /" + (*bridge)->token() + "/ws HTTP/1.1\r\nHost: " + host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" + host + "\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::string buf;
  size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n");
  // read_until may read past the blank line. Bytes beyond n would sit in buf, where read_ws_frame,
  // which gets only the socket, would miss them.
  if (buf.rfind("HTTP/1.1 101", 0) != 0 || buf.size() != n) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }

  constexpr int kWarm = 100, kCalls = 1000;
  std::vector<double> us;
  for (int i = 0; i < kWarm + kCalls; ++i) {
    std::string msg = nlohmann::json{{"type", "invoke"}, {"id", i}, {"command", "echo"},
                                     {"args", {{"path", "/共享/文件.txt"}}}}.dump();
    auto t0 = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(testing::encode_ws_frame(1, msg, 0x5a5a5a5au)));
    std::string answer = testing::read_ws_frame(s).second;
    auto t1 = std::chrono::steady_clock::now();
    // Checked after t1, so the search is not timed.
    if (answer.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "bad answer: %s\n", answer.c_str());
      return 1;
    }
    if (i >= kWarm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 1,000 sorted samples this is index 500, the upper of the two middle ones; the next line
  // takes index 990, which leaves nine samples above it.
  double median = us[us.size() / 2];
  double p99 = us[us.size() * 99 / 100];
  std::printf("calls: %d\n", kCalls);
  std::printf("p99_us: %.1f\n", p99);
  std::printf("median_us: %.1f\n", median);
  (*bridge)->stop();
  runtime.shutdown();
  return 0;
}
