// Endpoints over the sockets they drive: the shared demultiplexed socket,
// sockets that refuse, hold back or batch datagrams, a flush before the
// runtime stops, refusals and stray datagrams, and the transport's own
// UDP socket.
#include <poll.h>

#include "net/demux/demux.hpp"
#include "net/quic/quic_test_fixture.hpp"

namespace linkrill::quic {
namespace {

TEST_F(QuicTest, RunsOverTheSharedDemuxSocketForIPv6AndMappedIPv4Peers) {
  auto any = SocketAddr(asio::ip::address_v6::any(), 0);
  auto a = demux::bind_demux_socket(rt.executor(), any);
  auto b = demux::bind_demux_socket(rt.executor(), any);
  ASSERT_TRUE(a && b);
  Endpoint::Options so;
  so.server = ServerConfig(server_tls);
  auto server = *Endpoint::create(rt.executor(), demux_datagram_socket(*a), so);
  auto client = *Endpoint::create(rt.executor(), demux_datagram_socket(*b), {});
  auto port = (*a)->local_addr()->port();
  for (const char* host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto pair = rt.run(connect(*server, *client, {}, SocketAddr(asio::ip::make_address(host), port)));
    ASSERT_TRUE(pair) << pair.error().message();
    expect_transfer(rt, *pair, 8 << 20, 5);
    EXPECT_TRUE(pair->server->remote_address().address().is_v6());
  }
  // Let the endpoints end (closing periods) and release the sockets while
  // the runtime still runs, so the sockets' loops stop normally.
  server->close(0, "done");
  server.reset();
  client.reset();
  a->reset();
  b->reset();
  rt.run(testing::sleep(2s));  // generous: a loaded machine stretches the closing periods
}

// A socket that takes only a few datagrams and then reports itself full
// until a timer gives it room again, so the endpoint keeps refused packets,
// waits for room and goes on (under the sanitizers in CI). Its first
// `racing_polls` polls answer as one that found room just after storing its
// waker: ready, and the waker is called as well. A second sender coming in
// while one is at work is counted; after a racing poll the sender that comes
// first waits a while for such a second one.
class ThrottledSocket final : public DatagramSocket {
 public:
  ThrottledSocket(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> inner, int racing_polls = 0)
      : timer_(ex), inner_(std::move(inner)), racing_polls_(racing_polls) {}
  std::size_t try_recv_many(std::vector<Datagram>& out, std::size_t max, const Waker& waker) override {
    return inner_->try_recv_many(out, max, waker);
  }
  Result<std::size_t> try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                    const SocketAddr& to) override {
    if (senders_.fetch_add(1) > 0) {
      ++overlaps_;
    } else if (after_race_.exchange(false)) {
      auto until = std::chrono::steady_clock::now() + 100ms;
      while (senders_.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
    }
    std::size_t n = std::min<std::size_t>(allowance_.load(), datagrams.size());
    Result<std::size_t> sent = std::size_t{0};
    if (n > 0) sent = inner_->try_send_many(datagrams.first(n), to);
    if (sent) allowance_ -= *sent;
    refusals_ += n < datagrams.size();
    senders_.fetch_sub(1);
    return sent;
  }
  bool poll_writable(const Waker& waker) override {
    if (racing_polls_.fetch_sub(1) > 0) {
      allowance_ = 8;
      after_race_ = true;
      waker();
      return true;
    }
    timer_.expires_after(1ms);
    timer_.async_wait([this, waker](const std::error_code& ec) {
      if (ec) return;
      allowance_ = 8;
      waker();
    });
    return false;
  }
  Result<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::uint64_t refusals() const { return refusals_.load(); }
  std::uint64_t overlaps() const { return overlaps_.load(); }
  bool racing_polls_used() const { return racing_polls_.load() < 0; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<DatagramSocket> inner_;
  std::atomic<std::size_t> allowance_{8};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<int> racing_polls_;
  std::atomic<bool> after_race_{false};
  std::atomic<int> senders_{0};
  std::atomic<std::uint64_t> overlaps_{0};
};

// The endpoint sends through one sender at a time, also when the socket
// answers a poll ready and wakes it as well (a poll racing the socket's
// own send loop).
TEST_F(QuicTest, TransferCompletesWhileTheSocketKeepsRefusingPackets) {
  for (int racing_polls : {0, 5}) {
    SCOPED_TRACE(racing_polls);
    auto server = endpoint(ServerConfig{server_tls, {}});
    auto inner = bind_udp_socket(rt.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(inner);
    auto throttled = std::make_shared<ThrottledSocket>(asio::make_strand(rt.executor()), *inner, racing_polls);
    auto client = *Endpoint::create(rt.executor(), throttled, {});
    auto pair = rt.run(connect(*server, *client));
    ASSERT_TRUE(pair) << pair.error().message();
    expect_transfer(rt, *pair, 4 << 20, 9);
    EXPECT_GT(throttled->refusals(), 10u);
    EXPECT_EQ(throttled->overlaps(), 0u);
    EXPECT_TRUE(throttled->racing_polls_used());
    pair->client->close(0, "done");
    rt.run(testing::sleep(200ms));
  }
}

// An endpoint whose runtime stops right after its close, as a program's
// does when it ends: waiting until the close is flushed lets it reach the
// peer, which learns the code at once rather than by its idle timeout.
TEST_F(QuicTest, AFlushedCloseReachesThePeerThoughTheRuntimeStopsRightAfter) {
  testing::Runtime ending(1);
  auto server = endpoint(ServerConfig{server_tls, {}}, ending.executor());
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  // The runtime stops in the same turn as the close's wait ends: without
  // the wait, the flush the close posted would never run.
  std::promise<void> stopped;
  auto ending_work = [](std::shared_ptr<Endpoint> ep, testing::Runtime* rt, std::promise<void>* done) -> Task<void> {
    ep->close(7, "stopping");
    co_await ep->flushed();
    rt->stop();
    done->set_value();
  };
  asio::co_spawn(ending.strand(), ending_work(server, &ending, &stopped), asio::detached);
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  ending.halt();
  auto info = rt.run([](std::shared_ptr<Connection> c) -> Task<std::optional<CloseInfo>> {
    auto r = co_await (c->closed() || testing::sleep(10s));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  }(pair->client));
  ASSERT_TRUE(info) << "the close never arrived";
  EXPECT_EQ(info->kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(info->code, 7u);
}

// A server endpoint on `port` (0: any) of loopback with `secret` for its
// stateless reset tokens; null when the port cannot be had.
std::shared_ptr<Endpoint> server_with_secret(asio::any_io_executor ex, std::shared_ptr<const TlsConfig> tls,
                                             std::uint16_t port, const std::array<std::uint8_t, 32>& secret) {
  auto sock = bind_udp_socket(ex, SocketAddr(asio::ip::make_address("127.0.0.1"), port));
  if (!sock) return nullptr;
  Endpoint::Options o;
  o.server = ServerConfig{std::move(tls), {}};
  o.reset_secret = secret;
  auto ep = Endpoint::create(ex, *sock, o);
  return ep ? *ep : nullptr;
}

std::array<std::uint8_t, 32> random_secret() {
  std::array<std::uint8_t, 32> s;
  detail::random_bytes(s.data(), s.size());
  return s;
}

// How a connection ended, or nothing if it did not within `limit`.
Task<std::optional<CloseInfo>> end_within(std::shared_ptr<Connection> c, std::chrono::seconds limit) {
  auto r = co_await (c->closed() || testing::sleep(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// The peers' connections outlast this test unless something ends them: an
// end by their idle timeout is no end here.
TransportConfig patient_client() {
  TransportConfig t;
  t.max_idle_timeout = 120s;
  t.keep_alive_interval = 500ms;  // as a manager's calls would, it keeps sending
  return t;
}

// A server that lost its connections' state (its process ended without a
// word) and starts again on the same address with the same secret answers
// the old connections' packets with a stateless reset: the peer learns at
// once that its connection is gone instead of by its idle timeout.
TEST_F(QuicTest, AnEndpointStartedAgainWithTheSameSecretResetsTheOldConnections) {
  const auto secret = random_secret();
  auto old_rt = std::make_unique<testing::Runtime>(1);
  auto old_server = server_with_secret(old_rt->executor(), server_tls, 0, secret);
  ASSERT_TRUE(old_server);
  const auto port = old_server->local_addr()->port();
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*old_server, *client, patient_client()));
  ASSERT_TRUE(pair) << pair.error().message();
  // The old process goes: its runtime stops first, so no close is sent
  // (a connection's last handle closes it), then its socket is let go.
  old_rt->halt();
  old_server.reset();
  pair->server.reset();
  old_rt.reset();
  auto server = server_with_secret(rt.executor(), server_tls, port, secret);
  ASSERT_TRUE(server) << "the old endpoint still holds its port";
  auto info = rt.run(end_within(pair->client, 20s));
  ASSERT_TRUE(info) << "the connection was never reset; resets sent " << server->stats().stateless_resets_sent
                    << ", dropped " << server->stats().datagrams_dropped << " of "
                    << server->stats().datagrams_received;
  EXPECT_EQ(info->to_error().message(), "QUIC connection reset by peer");
  EXPECT_GE(server->stats().stateless_resets_sent, 1u);
  // And the peer gets in again at once.
  auto again = rt.run(connect(*server, *client, patient_client()));
  ASSERT_TRUE(again) << again.error().message();
}

// A server stopped while it sends to 16 peers as fast as they take it (its
// socket full most of the time, its writes waiting for the sender): each
// peer's connection ends by the close, or by the reset of the server that
// follows on the same address, never by its idle timeout; then each gets in
// again.
TEST_F(QuicTest, EveryPeerOfAServerStoppedUnderLoadHearsOfItAndGetsInAgain) {
  constexpr int kPeers = 16;
  const auto secret = random_secret();
  auto old_rt = std::make_unique<testing::Runtime>(2);
  auto old_server = server_with_secret(old_rt->executor(), server_tls, 0, secret);
  ASSERT_TRUE(old_server);
  const auto port = old_server->local_addr()->port();

  struct Peer {
    std::shared_ptr<Endpoint> ep;
    Pair pair;
    std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  };
  std::vector<Peer> peers(kPeers);
  auto serve = [](std::shared_ptr<Connection> c) -> Task<void> {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    std::uint8_t first = 0;
    if (!co_await bi->recv->read_exact({&first, 1})) co_return;
    (void)co_await send_bulk(*bi->send, std::uint64_t{1} << 40, 3);  // until the stop ends it
  };
  auto drain = [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<std::uint64_t>> received) -> Task<void> {
    auto bi = co_await c->open_bi();
    if (!bi) co_return;
    std::uint8_t first = 1;
    if (!co_await bi->send->write_all({&first, 1})) co_return;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = co_await bi->recv->read_some(buf);
      if (!n || *n == 0) co_return;
      received->fetch_add(*n);
    }
  };
  for (auto& p : peers) {
    p.ep = endpoint(std::nullopt);
    auto pair = rt.run(connect(*old_server, *p.ep, patient_client()));
    ASSERT_TRUE(pair) << pair.error().message();
    p.pair = *pair;
    asio::co_spawn(old_rt->strand(), serve(p.pair.server), asio::detached);
    asio::co_spawn(rt.strand(), drain(p.pair.client, p.received), asio::detached);
  }
  auto all_receiving = [&] {
    return std::all_of(peers.begin(), peers.end(), [](const Peer& p) { return *p.received >= (1u << 20); });
  };
  for (auto until = std::chrono::steady_clock::now() + 60s; !all_receiving();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the transfers never got going";
    std::this_thread::sleep_for(20ms);
  }

  // The stop: the closes, the wait for them to leave within the stop's
  // budget, and the runtime ends in the same turn, as the process does.
  std::promise<void> stopped;
  auto stopping = [](std::shared_ptr<Endpoint> ep, testing::Runtime* r, std::promise<void>* done) -> Task<void> {
    ep->close(0, "stopped");
    (void)co_await (ep->flushed() || testing::sleep(3s));
    r->stop();
    done->set_value();
  };
  asio::co_spawn(old_rt->strand(), stopping(old_server, old_rt.get(), &stopped), asio::detached);
  ASSERT_EQ(stopped.get_future().wait_for(20s), std::future_status::ready);
  old_server.reset();
  for (auto& p : peers) p.pair.server.reset();
  old_rt.reset();
  auto server = server_with_secret(rt.executor(), server_tls, port, secret);
  ASSERT_TRUE(server) << "the old endpoint still holds its port";

  int by_close = 0, by_reset = 0;
  for (auto& p : peers) {
    auto info = rt.run(end_within(p.pair.client, 20s));
    ASSERT_TRUE(info) << "a peer never heard of the stop";
    if (info->kind == CloseInfo::Kind::ApplicationClosed) {
      EXPECT_EQ(info->to_error().message(), "QUIC connection closed by peer (code 0): stopped");
      ++by_close;
    } else {
      EXPECT_EQ(info->kind, CloseInfo::Kind::Reset) << info->to_error().message();
      ++by_reset;
    }
  }
  RecordProperty("ended_by_close", by_close);
  RecordProperty("ended_by_reset", by_reset);
  for (auto& p : peers) {
    auto again = rt.run(connect(*server, *p.ep, patient_client()));
    ASSERT_TRUE(again) << again.error().message();
    again->client->close(0, "done");
  }
}

// Dropping an endpoint while datagrams pour in ends its driver, which then
// lets the socket go (the driver's strand and the dropping thread both look
// at whether it still runs).
TEST_F(QuicTest, AnEndpointDroppedWhileDatagramsPourInLetsItsSocketGo) {
  for (int round = 0; round < 10; ++round) {
    auto sock = bind_udp_socket(rt.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(sock);
    const SocketAddr to = *(*sock)->local_addr();
    std::weak_ptr<DatagramSocket> weak = *sock;
    auto ep = Endpoint::create(rt.executor(), std::move(*sock), {});
    ASSERT_TRUE(ep);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      asio::io_context io;
      asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      std::uint8_t stray[40] = {0x40};
      while (!stop) raw.send_to(asio::buffer(stray), to);
    });
    std::this_thread::sleep_for(5ms);
    ep->reset();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    stop = true;
    flood.join();
    EXPECT_TRUE(weak.expired());
  }
}

// A socket that hands over the first datagrams it reads, then holds every
// later one until released, and then hands them all over in one batch.
class HoldingSocket final : public DatagramSocket {
 public:
  explicit HoldingSocket(std::shared_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  std::size_t try_recv_many(std::vector<Datagram>& out, std::size_t max, const Waker& waker) override {
    std::lock_guard lk(mu_);
    if (!holding_) {
      const std::size_t n = inner_->try_recv_many(out, max, waker);
      holding_ = n > 0;
      return n;
    }
    for (;;) {
      std::vector<Datagram> got;
      if (inner_->try_recv_many(got, max, waker) == 0) break;
      for (auto& d : got) held_.push_back({{d.data.begin(), d.data.end()}, d.from});
    }
    waker_ = waker;
    if (!released_) return 0;
    handed_ = std::move(held_);
    held_.clear();
    for (auto& [bytes, from] : handed_) out.push_back({bytes, from});
    return handed_.size();
  }
  void release() {
    Waker w;
    {
      std::lock_guard lk(mu_);
      released_ = true;
      w = waker_;
    }
    if (w) w();
  }
  std::size_t held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  Result<std::size_t> try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                    const SocketAddr& to) override {
    return inner_->try_send_many(datagrams, to);
  }
  bool poll_writable(const Waker& waker) override { return inner_->poll_writable(waker); }
  Result<SocketAddr> local_addr() const override { return inner_->local_addr(); }

 private:
  std::shared_ptr<DatagramSocket> inner_;
  std::mutex mu_;
  bool holding_ = false, released_ = false;
  std::vector<std::pair<std::vector<std::uint8_t>, SocketAddr>> held_, handed_;
  Waker waker_;
};

TEST_F(QuicTest, PeerClosingRightAfterItsHandshakeStillYieldsTheConnection) {
  // The client's last handshake packet and its close reach the server in one
  // batch: the server's accept still gives the connection, closed by the peer.
  auto inner = bind_udp_socket(rt.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(inner);
  auto held = std::make_shared<HoldingSocket>(*inner);
  Endpoint::Options so;
  so.server = ServerConfig{server_tls, {}};
  auto server = *Endpoint::create(rt.executor(), held, so);
  auto client = endpoint(std::nullopt);
  auto accepted = asio::co_spawn(rt.strand(), [server]() -> Task<Result<std::shared_ptr<Connection>>> {
    auto in = co_await server->accept();
    if (!in) co_return fail(ErrorKind::Closed, "no attempt");
    co_return co_await in->accept();
  }, asio::use_future);
  ClientConfig config(client_tls);
  auto c = rt.run(client->connect_with(config, *server->local_addr(), "link-rill"));
  ASSERT_TRUE(c) << c.error().message();
  const std::size_t before_close = held->held();
  (*c)->close(7, "bye");
  for (int i = 0; i < 200 && held->held() <= before_close; ++i) rt.run(testing::sleep(5ms));
  held->release();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  auto info = rt.run((*s)->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(info.code, 7u);
  EXPECT_EQ(info.reason, "bye");
}

TEST_F(QuicTest, RefusedAttemptFailsTheDial) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto to = *server->local_addr();
  auto refuse = asio::co_spawn(rt.strand(), [server]() -> Task<void> {
    auto in = co_await server->accept();
    if (in) in->refuse();
  }, asio::use_future);
  ClientConfig config(client_tls);
  auto c = rt.run(client->connect_with(config, to, "link-rill"));
  refuse.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::ConnectionAborted);
  EXPECT_EQ(server->stats().refused, 1u);
}

TEST_F(QuicTest, StrayDatagramsDrawNoReplyButFullSizeUnknownVersionsDo) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  asio::io_context io;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  raw.non_blocking(true);
  auto to = *server->local_addr();
  auto replies = [&] {
    std::this_thread::sleep_for(300ms);
    int n = 0;
    std::uint8_t buf[2048];
    asio::ip::udp::endpoint from;
    for (;;) {
      std::error_code ec;
      raw.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return n;
      ++n;
    }
  };
  // Punching probes: 24 random bytes, long-header and short-header looking.
  for (int i = 0; i < 16; ++i) {
    auto probe = pattern(24, static_cast<std::uint8_t>(i));
    probe[0] = static_cast<std::uint8_t>(i % 2 ? probe[0] | 0x80 : probe[0] & 0x7f);
    raw.send_to(asio::buffer(probe), to);
  }
  // A short-header packet below what a packet of ours can be: no reset either
  // (a stateless reset of that size, so no endless exchange of them).
  auto small = pattern(detail::kMinResetTrigger - 1, 7);
  small[0] = 0x40;
  raw.send_to(asio::buffer(small), to);
  EXPECT_EQ(replies(), 0);
  EXPECT_EQ(server->stats().stateless_resets_sent, 0u);
  // A 1,200-byte long header of an unknown version gets version negotiation.
  std::vector<std::uint8_t> vn(1200, 0);
  std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 7, 6, 5, 4, 3, 2, 1};
  std::copy(std::begin(head), std::end(head), vn.begin());
  raw.send_to(asio::buffer(vn), to);
  EXPECT_EQ(replies(), 1);
  EXPECT_EQ(server->stats().version_negotiations_sent, 1u);
}

// A short-header packet to an unknown id draws a stateless reset: smaller
// than what drew it, at least 21 bytes, ending in the token the secret
// gives that id; a flood of them draws a limited number of resets, and
// from one address no more than its share, so others still get theirs.
TEST_F(QuicTest, UnknownShortHeaderPacketsDrawALimitedNumberOfSmallerResets) {
  const auto secret = random_secret();
  auto server = server_with_secret(rt.executor(), server_tls, 0, secret);
  ASSERT_TRUE(server);
  asio::io_context io;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto to = *server->local_addr();
  for (std::size_t size : {detail::kMinResetTrigger, std::size_t{1300}}) {
    SCOPED_TRACE(size);
    auto stray = pattern(size, 9);
    stray[0] = 0x40;
    raw.send_to(asio::buffer(stray), to);
    std::vector<std::uint8_t> got(2048);
    asio::ip::udp::endpoint from;
    got.resize(raw.receive_from(asio::buffer(got), from));  // blocks until the reset arrives
    EXPECT_LT(got.size(), size);
    EXPECT_GE(got.size(), 21u);
    EXPECT_EQ(got[0] & 0xc0, 0x40);  // looks like any short-header packet
    ngtcp2_cid cid{};
    cid.datalen = detail::kCidLen;
    std::memcpy(cid.data, stray.data() + 1, cid.datalen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    ASSERT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid), 0);
    EXPECT_TRUE(std::equal(std::begin(token), std::end(token), got.end() - NGTCP2_STATELESS_RESET_TOKENLEN));
  }
  // The flood goes in bursts the socket's buffer holds, each taken before
  // the next is sent.
  auto stray = pattern(detail::kMinResetTrigger + 8, 10);
  stray[0] = 0x40;
  const auto start = std::chrono::steady_clock::now();
  constexpr unsigned kBurst = 50, kFlood = 10 * detail::kMaxResetsPerSecond;
  for (unsigned sent = 0; sent < kFlood;) {
    for (unsigned i = 0; i < kBurst; ++i) raw.send_to(asio::buffer(stray), to);
    sent += kBurst;
    for (auto until = std::chrono::steady_clock::now() + 30s; server->stats().datagrams_received < 2 + sent;)
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server never took the flood";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto windows = static_cast<unsigned>(seconds.count()) + 2;  // the flood's, and the first two resets'
  EXPECT_LE(server->stats().stateless_resets_sent, 2 + windows * detail::kMaxResetsPerAddressPerSecond);
  EXPECT_LT(server->stats().stateless_resets_sent, 2 + kFlood) << "one reset for every stray";

  // Right after a burst of more than the whole second's resets from the
  // flooding address, a stray from another address still draws one.
  asio::ip::udp::socket other(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const auto before = server->stats().datagrams_received;
  const unsigned burst = 2 * detail::kMaxResetsPerSecond;
  for (unsigned i = 0; i < burst; ++i) raw.send_to(asio::buffer(stray), to);
  for (auto until = std::chrono::steady_clock::now() + 30s; server->stats().datagrams_received < before + burst;)
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server never took the burst";
  other.send_to(asio::buffer(stray), to);
  pollfd answer{other.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 20'000), 1) << "no reset for another address";
  std::vector<std::uint8_t> got(2048);
  EXPECT_LT(other.receive(asio::buffer(got)), stray.size());
}

}  // namespace

// The transport's own socket sends a run of equal datagrams and a shorter
// last one as one batch (segmented where the path can) and hands them back
// one by one with their bytes and boundaries, the sender's address as it
// is; a dual-stack sender reaches an IPv4 peer through the mapped form.
TEST(PlainSocket, BatchesKeepDatagramBoundaries) {
  Runtime rt;
  for (const char* sender_ip : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(sender_ip);
    auto rx = *bind_udp_socket(rt.executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    auto tx = *bind_udp_socket(rt.executor(), SocketAddr(asio::ip::make_address(sender_ip), 0));
    const SocketAddr to(asio::ip::make_address("127.0.0.1"), rx->local_addr()->port());
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 20; ++i) sent.emplace_back(i == 19 ? 300 : 1200, static_cast<std::uint8_t>(i));
    std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());
    auto taken = tx->try_send_many(spans, to);
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_EQ(*taken, sent.size());

    std::vector<std::vector<std::uint8_t>> got;
    std::uint16_t from_port = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
      std::promise<void> woken;
      auto fut = woken.get_future();
      auto flag = std::make_shared<std::atomic<bool>>(false);
      std::vector<DatagramSocket::Datagram> batch;
      if (rx->try_recv_many(batch, 64, [flag, p = std::make_shared<std::promise<void>>(std::move(woken))] {
            if (!flag->exchange(true)) p->set_value();
          }) == 0) {
        fut.wait_for(1s);
        continue;
      }
      for (auto& d : batch) {
        got.emplace_back(d.data.begin(), d.data.end());
        from_port = d.from.port();
      }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(from_port, tx->local_addr()->port());
  }
}

}  // namespace linkrill::quic
