// Test set-up for the node over real QUIC on loopback: a server node sharing
// a scratch folder, client nodes that dial it, and the close a client sees.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/common/timeout.hpp"
#include "net/node/node.hpp"
#include "net/quic/test_support.hpp"
#include "net/server/test_support.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::node::testing {

using server::testing::TempTree;

// A test runtime that, when it goes, first lets the tasks of the nodes
// dropped before it see their aborts and end: it waits until every node it
// made is gone, its socket included (a loaded machine takes longer), at
// most a few seconds.
class Runtime : public quic::testing::Runtime {
 public:
  ~Runtime() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 100 && !all_gone(); ++i) run(quic::testing::sleep(50ms));
    run(quic::testing::sleep(500ms));
  }
  void watch(const std::shared_ptr<PeerNode>& node) {
    nodes_.push_back(node);
    sockets_.push_back(node->demux());
  }

 private:
  // A node's socket outlives it while its endpoint still closes connections.
  bool all_gone() const {
    for (const auto& w : nodes_)
      if (!w.expired()) return false;
    for (const auto& w : sockets_)
      if (!w.expired()) return false;
    return true;
  }
  std::vector<std::weak_ptr<PeerNode>> nodes_;
  std::vector<std::weak_ptr<demux::DemuxSocket>> sockets_;
};

inline std::shared_ptr<PeerNode> make_node(Runtime& rt, NodeOptions options = {}) {
  auto identity = transport::generate_identity();
  EXPECT_TRUE(identity) << identity.error().message();
  auto node = build_node_endpoint(rt.executor(), *identity, {}, std::move(options));
  EXPECT_TRUE(node) << node.error().message();
  rt.watch(*node);
  return *node;
}

// The node's own address on IPv6 loopback.
inline SocketAddr loopback_addr(const PeerNode& node) {
  return SocketAddr(asio::ip::make_address("::1"), *node.demux_local_port());
}

// A server node whose shares are "docs" (holding a.txt) in a scratch tree.
struct ServerNode {
  explicit ServerNode(Runtime& rt, NodeOptions options = {}) : node(make_node(rt, std::move(options))) {
    docs = tree.dir("docs");
    tree.file("docs/a.txt", "hello");
  }
  void share() { node->apply_share_config({{"docs", docs}}, {}, tree.dir("default")); }
  TempTree tree;
  std::string docs;
  std::shared_ptr<PeerNode> node;
};

// Dials `server` from `client` with the client's own certificate.
inline Result<ConnectionPtr> dial(Runtime& rt, PeerNode& client, const PeerNode& server) {
  return rt.run(client.endpoint()->connect(loopback_addr(server), std::string(transport::kServerName)));
}

// Dials without presenting any certificate.
inline Result<ConnectionPtr> dial_without_certificate(Runtime& rt, PeerNode& client, const PeerNode& server) {
  return rt.run(client.endpoint()->connect_with(transport::client_tls_config(), loopback_addr(server),
                                                std::string(transport::kServerName)));
}

// How the connection ended, waiting at most `limit`.
inline std::optional<quic::CloseInfo> wait_closed(Runtime& rt, const ConnectionPtr& conn,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return rt.run([](ConnectionPtr c, std::chrono::milliseconds limit) -> Task<std::optional<quic::CloseInfo>> {
    auto waited = co_await with_timeout(
        limit,
        [](ConnectionPtr c) -> Task<Result<quic::CloseInfo>> { co_return co_await c->closed(); }(c),
        Error(ErrorKind::TimedOut, "still open"));
    if (!waited) co_return std::nullopt;
    co_return *waited;
  }(conn, limit));
}

}  // namespace linkrill::node::testing
