// Test set-up for link dispatchers: a node with QUIC links to a test
// rendezvous server, peers that sign and send to it, and the signed
// messages they send.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/dispatch/dispatch.hpp"
#include "net/node/test_support.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"
#include "net/proto/signed_control.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/connect.hpp"
#include "net/signaling/reliable.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"

namespace linkrill::dispatch::testing {

using namespace std::chrono_literals;
using linkrill::testing::RendezvousServer;
using punch_session::PunchMsg;
using punch_session::SessionId;

inline proto::Bytes bytes_of(std::string_view text) { return proto::Bytes(text.begin(), text.end()); }

// A signed capability message (query or answer) from `from` to `to`.
inline proto::Bytes signed_capability(const transport::NodeIdentity& from, const std::string& to,
                                      std::string_view payload, const SessionId& session = {7},
                                      std::uint64_t lifetime_ms = 30'000) {
  auto c = proto::sign_control(from, to, session, 3, bytes_of(payload), node::unix_now_ms() + lifetime_ms);
  EXPECT_TRUE(c) << c.error().message();
  return *proto::encode_control(*c);
}

// A signed punch envelope for round 1 of `session` at epoch 1.
inline proto::Bytes signed_punch(const transport::NodeIdentity& from, const std::string& to, const SessionId& session,
                                 PunchMsg message) {
  const std::uint64_t now = node::unix_now_ms();
  auto env = puncher::new_punch_envelope(session, 1, 1, now, std::move(message));
  auto sealed = punch_session::seal_punch_envelope(env, now);
  EXPECT_TRUE(sealed) << sealed.error().message();
  auto c = proto::sign_control(from, to, env.session_id, env.network_epoch, *sealed, env.expires_at_ms);
  EXPECT_TRUE(c) << c.error().message();
  return *proto::encode_control(*c);
}

inline PunchMsg offer() { return PunchMsg{PunchMsg::Candidates{}}; }
inline PunchMsg go() { return PunchMsg{PunchMsg::Go{}}; }

// A node with a link to a test rendezvous server.
struct LinkedNode {
  std::shared_ptr<node::PeerNode> node;
  signaling::QuicLink link;
  const std::string& fingerprint() const { return node->identity().fingerprint; }
};

class DispatchTest : public ::testing::Test {
 protected:
  node::testing::Runtime rt;
  std::unique_ptr<RendezvousServer> hub = *RendezvousServer::start(rt.executor());
  std::shared_ptr<node::PeerNode> node = node::testing::make_node(rt);

  // Short rounds keep the tests quick.
  static LinkPolicy quick_policy() {
    LinkPolicy p;
    p.dispatch.round_wait_ms = 100;
    p.dispatch.legacy_short_wait = 50ms;
    return p;
  }

  signaling::QuicLink link_of(const node::PeerNode& n) {
    auto link = rt.run(signaling::connect_via_shared_endpoint(n.endpoint(), hub->target(), hub->fingerprint(),
                                                              std::nullopt, n.identity()));
    EXPECT_TRUE(link) << link.error().message();
    return *link;
  }

  Result<LinkDispatch> ensure(signaling::SignalingLink link, LinkPolicy policy = quick_policy()) {
    return rt.run(ensure_link_dispatcher(node, std::move(link), std::move(policy)));
  }

  // A fresh link of the node whose dispatcher runs reliable rounds; its id.
  std::uint64_t reliable_link() {
    auto d = ensure(link_of(*node));
    EXPECT_TRUE(d && d->v2_enabled) << (d ? "no reliable rounds" : d.error().message());
    return d ? d->link_id : 0;
  }

  // A second handle of the link's request queue, taken before a listener does.
  punch_session::PunchRequestQueue requests_of(std::uint64_t link_id) {
    return node->signaling_links()->with([&](node::LinkTable& t) { return *t.at(link_id).requests; });
  }

  // Another node on the hub, subscribed so that what is sent to it is pushed.
  LinkedNode peer() {
    LinkedNode p{node::testing::make_node(rt), {}};
    p.link = link_of(*p.node);
    proto::Request subscribe{proto::Request::Subscribe{}};
    auto r = rt.run(rpc::rpc_with_timeout(p.link.connection, std::move(subscribe)));
    EXPECT_TRUE(r && r->is<proto::Response::Subscribed>());
    return p;
  }

  void send_reliable(const LinkedNode& from, const std::string& to, std::string id, proto::Bytes payload) {
    auto sent = rt.run(signaling::reliable_send_https(from.link, std::move(payload), to, std::move(id), 30'000));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, proto::SendStatus::Accepted);
  }

  // How often the node has acknowledged `id` to the hub.
  std::size_t acks_of(std::string_view id) const {
    auto ids = hub->acknowledged_ids();
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }

  template <class F>
  bool eventually(F ready, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      rt.run(quic::testing::sleep(10ms));
    }
    return ready();
  }
};

}  // namespace linkrill::dispatch::testing
