// A file server as the manager meets it in tests: a node with a share,
// linked to a test rendezvous server on loopback, whose signalling listener
// answers punch requests the way a running file server does. Also the two
// steps it is made of, for tests that build their own nodes: a node's link
// to the hub, and a listener on a link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/listener/listener.hpp"
#include "net/node/test_support.hpp"
#include "net/punch/listen.hpp"
#include "net/signaling/connect.hpp"
#include "net/signaling/quic_link.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"

namespace linkrill::testing {

// A QUIC link from the node's own endpoint to `hub`, pinned to its
// identity; returns once the hub lists the node.
inline signaling::QuicLink link_to_hub(node::testing::Runtime& rt, const std::shared_ptr<node::PeerNode>& n,
                                       RendezvousServer& hub) {
  auto link = rt.run(signaling::connect_via_shared_endpoint(n->endpoint(), hub.target(), hub.fingerprint(),
                                                            std::nullopt, n->identity()));
  EXPECT_TRUE(link) << link.error().message();
  EXPECT_TRUE(rt.run(hub.wait_for_node(n->identity().fingerprint)));
  return link ? *link : signaling::QuicLink{};
}

// Asked for each punch request a listening server takes: true drops it
// without a word, as a listener at its limit of running punch tasks does.
using DropPunchRequest = std::function<bool()>;

// The punch handler of a running file server, dropping what `drop` says.
inline node::PunchHandler dropping_handler(punch::ListenTiming timing, DropPunchRequest drop) {
  auto handler = punch::punch_handler(std::move(timing));
  if (!drop) return handler;
  return [handler, drop](node::PunchTaskInputs inputs) -> Task<Result<void>> {
    if (drop()) return []() -> Task<Result<void>> { co_return Result<void>{}; }();
    return handler(std::move(inputs));
  };
}

// Runs the node's signalling listener on `link` until the handle is
// aborted; returns once the link's dispatcher is in the node's table.
inline TaskHandle<void> start_listener(Executor ex, const std::shared_ptr<node::PeerNode>& n,
                                       signaling::SignalingLink link, punch::ListenTiming timing = {},
                                       listener::ListenerOptions options = {}, DropPunchRequest drop = {}) {
  auto listening = spawn(ex, [](std::shared_ptr<node::PeerNode> n, signaling::SignalingLink l, node::PunchHandler h,
                                listener::ListenerOptions o) -> Task<void> {
    (void)co_await listener::signaling_listener(std::move(n), std::move(l), std::move(h), std::move(o));
  }(n, std::move(link), dropping_handler(std::move(timing), std::move(drop)), std::move(options)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (n->signaling_links()->with([](const node::LinkTable& t) { return t.empty(); })) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the listener did not start";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return listening;
}

// No STUN look-ups: loopback candidates only, and no fallback list.
inline node::GatherOptions loopback_gather() {
  node::GatherOptions g;
  g.stun_budget = std::chrono::milliseconds(100);
  g.default_servers = [] { return std::vector<node::SocketAddr>{}; };
  return g;
}

// A listening file server sharing "docs" (holding a.txt) and, read-only,
// "locked" (holding b.txt). Its listener ends, and its link closes, when it
// goes.
class ListeningServer {
 public:
  ListeningServer(node::testing::Runtime& rt, RendezvousServer& hub, node::NodeOptions options = {},
                  DropPunchRequest drop = {})
      : rt_(rt), server_(rt, std::move(options)) {
    locked_ = server_.tree.dir("locked");
    server_.tree.file("locked/b.txt", "kept");
    server_.node->apply_share_config({{"docs", server_.docs}, {"locked", locked_}}, {"locked"},
                                     server_.tree.dir("default"));
    link_ = link_to_hub(rt, server_.node, hub);
    punch::ListenTiming timing;
    timing.gather = loopback_gather();
    listening_ = start_listener(rt.executor(), server_.node, link_, timing, {}, std::move(drop));
  }
  ~ListeningServer() {
    listening_.abort();
    if (link_.connection) {
      link_.connection->close(0, "test over");
      node::testing::wait_closed(rt_, link_.connection, std::chrono::seconds(2));
    }
  }
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  const std::shared_ptr<node::PeerNode>& node() const { return server_.node; }
  const std::string& fingerprint() const { return server_.node->identity().fingerprint; }
  const signaling::QuicLink& link() const { return link_; }
  const std::string& docs() const { return server_.docs; }
  const std::string& locked() const { return locked_; }
  node::testing::TempTree& tree() { return server_.tree; }

 private:
  node::testing::Runtime& rt_;
  node::testing::ServerNode server_;
  std::string locked_;
  signaling::QuicLink link_;
  TaskHandle<void> listening_;
};

}  // namespace linkrill::testing
