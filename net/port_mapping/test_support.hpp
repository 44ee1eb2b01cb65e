// Helpers shared by this module's tests: run a coroutine to completion and a
// scriptable loopback UDP gateway.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "net/port_mapping/wait.hpp"

namespace linkrill::port_mapping::testing {

template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

// A loopback UDP peer that answers each datagram with whatever `answer`
// returns (nothing for silence) and records what it received.
struct MockGateway {
  using Answer = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;
  explicit MockGateway(asio::io_context& io, Answer a)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer(std::move(a)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
  asio::awaitable<void> loop() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                        use_tuple);
      if (ec) co_return;
      std::vector<std::uint8_t> req(buf.begin(), buf.begin() + n);
      received.push_back(req);
      for (auto& reply : answer(req))
        co_await socket.async_send_to(asio::buffer(reply), from, use_tuple);
    }
  }
  asio::ip::udp::socket socket;
  Answer answer;
  std::vector<std::vector<std::uint8_t>> received;
};

}  // namespace linkrill::port_mapping::testing

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <string>

namespace linkrill::port_mapping::testing {

// A loopback HTTP peer: for each connection it reads one whole request
// (headers and Content-Length body), answers with `respond(request)` and
// closes. An empty answer means: close without a reply after `hold`.
struct MockHttpServer {
  using Respond = std::function<std::string(const std::string&)>;
  MockHttpServer(asio::io_context& io, Respond r)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        respond(std::move(r)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
    if (ec) co_return;
    std::size_t length = 0;
    auto at = data.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(data.substr(at + 16));
    while (data.size() < n + length) {
      std::array<char, 4096> chunk;
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(chunk), use_tuple);
      if (rec) co_return;
      data.append(chunk.data(), got);
    }
    requests.push_back(data);
    std::string reply = respond(data);
    if (reply.empty()) {
      asio::steady_timer t(sock.get_executor(), hold);
      co_await t.async_wait(use_tuple);
      co_return;
    }
    co_await asio::async_write(sock, asio::buffer(reply), use_tuple);
    asio::error_code ignored;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  asio::ip::tcp::acceptor acceptor;
  Respond respond;
  std::chrono::milliseconds hold{500};
  std::vector<std::string> requests;
};

inline std::string http_ok(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string soap_body(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

inline std::string soap_fault(unsigned code) {
  return soap_body(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>");
}

}  // namespace linkrill::port_mapping::testing
