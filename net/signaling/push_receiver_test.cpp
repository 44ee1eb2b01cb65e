// The push receiver against pushes that a test rendezvous server crafts,
// over real QUIC on loopback.
#include "net/signaling/push_receiver.hpp"

#include "net/common/test_log.hpp"
#include "net/signaling/test_support.hpp"
#include "net/transport/tls_config.hpp"

#include <thread>

namespace linkrill::signaling {
namespace {

using namespace std::chrono_literals;
using linkrill::testing::LogCapture;
using linkrill::testing::PushOutcome;
using proto::ReliableSignal;
using proto::SignalMsg;
using testing::RendezvousServer;

// A canonical NodeID of one letter, the `from` of test signals.
std::string node_id(char c) { return std::string(64, c); }
const std::string kSender = node_id('a');

class PushReceiver : public testing::SignalingTest {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  const std::uint64_t now = clock->unix_seconds();
  testing::TestNode node = make_node();
  std::unique_ptr<RendezvousServer> server = make_server();
  QuicLink link;
  // Long enough that a loaded machine never stalls a frame sent whole past
  // it; the test of a frame that never arrives shortens it.
  std::chrono::nanoseconds frame_read = 10s;

  void SetUp() override {
    ConnectOptions o;
    o.receiver.frame_read = frame_read;
    o.receiver.clock = clock;
    auto l = connect(node, server->target(), server->fingerprint(), std::nullopt, o);
    ASSERT_TRUE(l) << l.error().message();
    link = *l;
    ASSERT_TRUE(rt.run(server->wait_for_node(node.identity.fingerprint)));
  }

  PushOutcome push(proto::Bytes frame) {
    auto r = rt.run(server->push_frame(node.identity.fingerprint, std::move(frame)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PushOutcome{};
  }
  // The acknowledgement a reliable push got; none when it got none.
  std::optional<bool> push_reliable(const ReliableSignal& s) {
    auto out = push(RendezvousServer::reliable_frame(s));
    if (!out.ack) return std::nullopt;
    EXPECT_EQ(out.ack->id, s.id);
    return out.ack->accepted;
  }
};

TEST_F(PushReceiver, ReliablePushBounds) {
  struct Row {
    const char* name;
    std::string id;
    std::size_t payload;
    std::uint64_t expires_at;
    bool accepted;
  };
  const Row rows[] = {
      {"expires at now + 121", "a", 1, now + 121, true},
      {"expires at now + 122", "b", 1, now + 122, false},
      {"expires now", "c", 1, now, false},
      {"id of 128 bytes", std::string(128, 'd'), 1, now + 60, true},
      {"id of 129 bytes", std::string(129, 'e'), 1, now + 60, false},
      {"empty id", "", 1, now + 60, false},
      {"payload of 65,536 bytes", "f", 65'536, now + 60, true},
      {"payload of 65,537 bytes", "g", 65'537, now + 60, false},
  };
  std::size_t queued = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(push_reliable(ReliableSignal{r.id, kSender, proto::Bytes(r.payload, 7), r.expires_at}), r.accepted);
    queued += r.accepted;
  }
  auto got = link.reliable->take_all();
  ASSERT_EQ(got.size(), queued);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[2].payload.size(), 65'536u);
}

TEST_F(PushReceiver, RepeatedPushIsQueuedOnceAndAcceptedTwice) {
  // A dispatcher waiting on the wake-up notice before the push arrives.
  const auto epoch = link.legacy->wake_up().epoch();
  auto woken = spawn(rt.executor(), link.legacy->wake_up().wait_since(epoch));
  ReliableSignal s{"sig-1", kSender, {1, 2}, now + 30};
  EXPECT_EQ(push_reliable(s), true);
  EXPECT_TRUE(rt.run(woken.join()));
  EXPECT_EQ(push_reliable(s), true);
  ReliableSignal other_sender = s;
  other_sender.from = node_id('b');
  EXPECT_EQ(push_reliable(other_sender), true);
  auto got = link.reliable->take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], s);
  EXPECT_EQ(got[1], other_sender);
  // Once it has expired, the same (sender, id) is new again.
  clock->advance(30s);
  s.expires_at = now + 60;
  EXPECT_EQ(push_reliable(s), true);
  EXPECT_EQ(link.reliable->size(), 1u);
}

TEST_F(PushReceiver, FullReliableQueueRefuses) {
  for (std::size_t i = 0; i < kPushQueueCapacity; ++i)
    ASSERT_TRUE(link.reliable->push(ReliableSignal{"q" + std::to_string(i), node_id('c'), {}, now + 60}));
  EXPECT_EQ(push_reliable(ReliableSignal{"one-more", kSender, {}, now + 60}), false);
  EXPECT_EQ(link.reliable->size(), kPushQueueCapacity);
  link.reliable->take_all();
  EXPECT_EQ(push_reliable(ReliableSignal{"one-more", kSender, {}, now + 60}), true);
}

TEST_F(PushReceiver, LegacyPushesQueueUntilFull) {
  LogCapture logs;
  EXPECT_FALSE(pop_legacy_signal(link));
  auto first = push(RendezvousServer::legacy_frame(SignalMsg{kSender, {9}}));
  EXPECT_TRUE(first.finished);
  EXPECT_FALSE(first.ack);
  auto popped = pop_legacy_signal(link);
  ASSERT_TRUE(popped);
  EXPECT_EQ(*popped, (SignalMsg{kSender, {9}}));

  for (std::size_t i = 0; i < kPushQueueCapacity; ++i) ASSERT_TRUE(link.legacy->push(SignalMsg{node_id('c'), {}}));
  auto full = push(RendezvousServer::legacy_frame(SignalMsg{kSender, {10}}));
  EXPECT_EQ(full.reset_code, kResetLegacyQueueFull);
  // The receiver resets the stream, then logs: the warning may land a moment later.
  const std::string warning = "legacy signal queue full: backpressure, delivery not acknowledged";
  for (int i = 0; i < 100 && logs.text().find(warning) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(logs.text().find(warning), std::string::npos);
  ASSERT_TRUE(pop_legacy_signal(link));
  EXPECT_TRUE(push(RendezvousServer::legacy_frame(SignalMsg{kSender, {11}})).finished);
  EXPECT_EQ(link.legacy->size(), kPushQueueCapacity);
}

TEST_F(PushReceiver, QueuesAreBoundedByBytesAndTakeOnlyNodeIds) {
  // A `from` that is no NodeID, however long, is refused on either kind of push.
  for (const std::string& from : {std::string("sender"), std::string(200'000, 'a'), std::string(64, 'A')}) {
    SCOPED_TRACE(from.size());
    EXPECT_EQ(push_reliable(ReliableSignal{"r", from, {}, now + 30}), false);
    EXPECT_EQ(push(RendezvousServer::legacy_frame(SignalMsg{from, {}})).reset_code, kResetFrameUnreadable);
  }
  // A legacy payload above the hub's own signal limit is refused; one at it is taken.
  EXPECT_EQ(push(RendezvousServer::legacy_frame(SignalMsg{kSender, proto::Bytes(65'537)})).reset_code,
            kResetFrameUnreadable);
  EXPECT_EQ(link.legacy->size(), 0u);
  EXPECT_EQ(link.reliable->size(), 0u);

  // Signals of 64 KiB fill each queue by bytes long before 512 entries.
  const std::size_t fit = kPushQueueBytes / (65'536 + 64 + 8);
  for (std::size_t i = 0; i < fit; ++i) {
    ASSERT_TRUE(link.legacy->push(SignalMsg{kSender, proto::Bytes(65'536)})) << i;
    ASSERT_TRUE(link.reliable->push(ReliableSignal{"big" + std::to_string(i), kSender, proto::Bytes(65'536), now + 30}))
        << i;
  }
  EXPECT_EQ(push(RendezvousServer::legacy_frame(SignalMsg{kSender, proto::Bytes(65'536)})).reset_code,
            kResetLegacyQueueFull);
  EXPECT_EQ(push_reliable(ReliableSignal{"one-more", kSender, proto::Bytes(65'536), now + 30}), false);
  EXPECT_LE(link.legacy->bytes(), kPushQueueBytes);
  EXPECT_LE(link.reliable->bytes(), kPushQueueBytes);
  // Taking entries out makes room again.
  ASSERT_TRUE(pop_legacy_signal(link));
  EXPECT_TRUE(push(RendezvousServer::legacy_frame(SignalMsg{kSender, proto::Bytes(65'536)})).finished);
  link.reliable->take_all();
  EXPECT_EQ(link.reliable->bytes(), 0u);
  EXPECT_EQ(push_reliable(ReliableSignal{"one-more", kSender, proto::Bytes(65'536), now + 30}), true);
}

TEST_F(PushReceiver, ForeignMagicIsReadAsALegacySignal) {
  // With a first word of 8 + id length, the frame also reads as a SignalMsg
  // whose `from` spans the id's length word and the id: read as a legacy
  // push, which that `from` (no NodeID) makes the node refuse.
  ReliableSignal s{"ab", kSender, {}, now + 30};
  auto out = push(RendezvousServer::reliable_frame(s, {10, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(out.ack);
  EXPECT_EQ(out.reset_code, kResetFrameUnreadable);
  EXPECT_FALSE(pop_legacy_signal(link));
  EXPECT_EQ(link.reliable->size(), 0u);
  // Bytes that are neither kind of push: released without an answer.
  auto junk = push(proto::Bytes{'S', 'I', 'G', 'V', '2', 'A', 'C', 'K', 1});
  EXPECT_TRUE(junk.finished);
  EXPECT_FALSE(junk.ack);
  EXPECT_EQ(link.legacy->size(), 0u);
}

class PushReceiverShortRead : public PushReceiver {
 protected:
  PushReceiverShortRead() { frame_read = 300ms; }
};

TEST_F(PushReceiverShortRead, FrameThatNeverArrivesIsResetAndLaterPushesArrive) {
  auto stalled = rt.run(server->push_without_frame(node.identity.fingerprint));
  ASSERT_TRUE(stalled) << stalled.error().message();
  EXPECT_EQ(stalled->reset_code, kResetFrameUnreadable);
  EXPECT_EQ(push_reliable(ReliableSignal{"after", kSender, {}, now + 30}), true);
}

TEST_F(PushReceiver, ReleasingTheLastLinkEndsTheReceiver) {
  auto receiver = link.receiver->handle();
  QuicLink copy = link;
  link = QuicLink{};
  EXPECT_FALSE(receiver.is_finished());
  copy = QuicLink{};
  EXPECT_TRUE(rt.run(receiver.join()));
  // With the receiver gone nothing holds the connection any more.
  auto closed = rt.run(server->wait_for_closed(1));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ((*closed)[0].info.code, 0u);
}

Task<Result<std::shared_ptr<quic::Connection>>> accept_one(std::shared_ptr<quic::Endpoint> endpoint) {
  auto incoming = co_await endpoint->accept();
  if (!incoming) co_return fail(ErrorKind::Closed, "no attempt");
  co_return co_await incoming->accept();
}

TEST(PeerFingerprint, NoneWithoutACertificate) {
  quic::testing::Runtime rt;
  auto id = *transport::generate_identity();
  // The system's server settings, except that a client certificate is optional.
  auto so = transport::server_tls_config(id)->tls->options();
  so.require_client_certificate = false;
  auto bind = [&](std::optional<quic::ServerConfig> server) {
    auto sock = quic::bind_udp_socket(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    quic::Endpoint::Options o;
    o.server = std::move(server);
    return *quic::Endpoint::create(rt.executor(), *sock, o);
  };
  auto server = bind(quic::ServerConfig{*quic::TlsConfig::create(so), {}});
  auto client = bind(std::nullopt);
  auto accepted = asio::co_spawn(rt.strand(), accept_one(server), asio::use_future);
  auto dialled = rt.run(client->connect_with(transport::client_tls_config(), *server->local_addr(), "link-rill"));
  ASSERT_TRUE(dialled) << dialled.error().message();
  EXPECT_EQ(peer_fingerprint(**dialled), id.fingerprint);
  auto at_server = accepted.get();
  ASSERT_TRUE(at_server) << at_server.error().message();
  EXPECT_EQ(peer_fingerprint(**at_server), std::nullopt);
  server->close(0, "done");
  client->close(0, "done");
}

}  // namespace
}  // namespace linkrill::signaling
