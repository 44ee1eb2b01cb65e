// Test peers of punching: a node whose incoming attempts the test answers
// by hand, after a delay, keeping the connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "net/node/test_support.hpp"
#include "net/punch/race.hpp"

namespace linkrill::punch::testing {

using namespace std::chrono_literals;
using node::testing::loopback_addr;
using node::testing::Runtime;

// A plain UDP socket that counts the probes it receives.
struct ProbeSink {
  explicit ProbeSink(Runtime& rt, const char* ip) : sock(rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)) {
    sock.non_blocking(true);
  }
  // Every datagram waiting now.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    std::array<std::uint8_t, 2048> buf{};
    asio::error_code ec;
    for (;;) {
      asio::ip::udp::endpoint from;
      const auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  asio::ip::udp::endpoint addr() const { return sock.local_endpoint(); }
  asio::ip::udp::socket sock;
};

// A peer whose incoming attempts are answered after a delay; the
// connections are kept. `on_attempt`, when set, runs as an attempt arrives,
// before its handshake is answered.
struct Peer {
  using Hook = Locked<std::function<void()>>;
  Peer(Runtime& rt, const transport::NodeIdentity& identity, std::chrono::milliseconds delay = 0ms)
      : accepted(std::make_shared<Locked<std::vector<ConnectionPtr>>>()), on_attempt(std::make_shared<Hook>()) {
    auto built = node::build_node_endpoint(rt.executor(), identity, {});
    EXPECT_TRUE(built);
    node = *built;
    rt.watch(node);
    acceptor = ScopedTask<void>(spawn(rt.executor(), accept_all(node->endpoint(), delay, accepted, on_attempt)));
  }
  static Task<void> accept_all(std::shared_ptr<quic::Endpoint> ep, std::chrono::milliseconds delay,
                               std::shared_ptr<Locked<std::vector<ConnectionPtr>>> out, std::shared_ptr<Hook> hook) {
    for (;;) {
      auto in = co_await ep->accept();
      if (!in) co_return;
      auto run = hook->with([](auto& f) { return f; });
      if (run) run();
      if (!co_await sleep_for(delay)) co_return;
      auto conn = co_await in->accept();
      if (conn) out->with([&](auto& v) { v.push_back(*conn); });
    }
  }
  ConnectionPtr first() {
    for (int i = 0; i < 100; ++i) {
      auto c = accepted->with([](auto& v) { return v.empty() ? nullptr : v.front(); });
      if (c) return c;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
  SocketAddr addr() const { return loopback_addr(*node); }
  std::shared_ptr<node::PeerNode> node;
  std::shared_ptr<Locked<std::vector<ConnectionPtr>>> accepted;
  std::shared_ptr<Hook> on_attempt;
  ScopedTask<void> acceptor;
};

}  // namespace linkrill::punch::testing
