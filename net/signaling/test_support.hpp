// Helpers for the tests of this folder: a node (a QUIC endpoint on its own
// demultiplexed socket, with an identity) and test rendezvous servers, all
// on loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "net/demux/demux.hpp"
#include "net/quic/test_support.hpp"
#include "net/signaling/connect.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"

namespace linkrill::signaling::testing {

using namespace std::chrono_literals;
using linkrill::testing::RendezvousOptions;
using linkrill::testing::RendezvousServer;

struct TestNode {
  demux::DemuxSocketPtr socket;
  std::shared_ptr<quic::Endpoint> endpoint;
  transport::NodeIdentity identity;

  std::uint16_t port() const { return (*socket->local_addr()).port(); }
};

class SignalingTest : public ::testing::Test {
 protected:
  quic::testing::Runtime rt;

  TestNode make_node() {
    TestNode n;
    auto sock = demux::bind_demux_socket(rt.executor(), quic::SocketAddr(asio::ip::address_v6::any(), 0));
    EXPECT_TRUE(sock) << sock.error().message();
    n.socket = *sock;
    auto ep = quic::Endpoint::create(rt.executor(), quic::demux_datagram_socket(n.socket), {});
    EXPECT_TRUE(ep) << ep.error().message();
    n.endpoint = *ep;
    n.identity = *transport::generate_identity();
    nodes_.push_back(n);
    return n;
  }

  std::unique_ptr<RendezvousServer> make_server(RendezvousOptions options = {}) {
    auto s = RendezvousServer::start(rt.executor(), std::move(options));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  Result<QuicLink> connect(const TestNode& node, std::string target, std::optional<std::string> pin,
                           std::optional<std::filesystem::path> store, ConnectOptions options = {}) {
    return rt.run(connect_via_shared_endpoint(node.endpoint, std::move(target), std::move(pin), std::move(store),
                                              node.identity, std::move(options)));
  }

  // Runs after the members of a derived fixture are gone, so the endpoints
  // and sockets end while the runtime still runs. A connection in its
  // closing period keeps its endpoint and socket until the period is over.
  ~SignalingTest() override {
    std::vector<std::weak_ptr<demux::DemuxSocket>> sockets;
    for (auto& n : nodes_) {
      n.endpoint->close(0, "test over");
      sockets.push_back(n.socket);
    }
    nodes_.clear();
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    auto alive = [&] {
      return std::any_of(sockets.begin(), sockets.end(), [](const auto& w) { return !w.expired(); });
    };
    while (alive() && std::chrono::steady_clock::now() < give_up) rt.run(quic::testing::sleep(20ms));
    rt.run(quic::testing::sleep(100ms));  // the socket's loops stop
  }

 private:
  std::vector<TestNode> nodes_;
};

}  // namespace linkrill::signaling::testing
