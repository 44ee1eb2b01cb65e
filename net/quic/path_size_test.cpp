// Connections whose path shrinks under them, on a real link between two
// network namespaces: the transfer on the same connection goes on and
// arrives whole, and larger packets are probed for again.
#include "net/quic/quic_test_fixture.hpp"
#include "tests/support/netns_pair.hpp"

namespace linkrill::quic {
namespace {

struct Fall {
  const char* name;
  bool v6;
  int from, to;  // the link's MTU before and after
  bool silent;   // dropped on the way without a word, or refused by the sender's own link
};

class PathSizeTest : public QuicTest {
 protected:
  // A BBR connection over `link`, the client in namespace a, the server in b.
  void connect_over(const linkrill::testing::NetnsPair& link, bool v6) {
    auto bind_in = [&](const linkrill::testing::NetnsPair::End& end) {
      auto at = SocketAddr(asio::ip::make_address(v6 ? end.v6 : end.v4), 0);
      return linkrill::testing::NetnsPair::inside(end, [&] { return bind_udp_socket(rt.executor(), at); });
    };
    auto ssock = bind_in(link.b());
    auto csock = bind_in(link.a());
    ASSERT_TRUE(ssock && *ssock && csock && *csock);
    Endpoint::Options so;
    so.server = ServerConfig{server_tls, {}};
    auto s = Endpoint::create(rt.executor(), *ssock, so);
    auto c = Endpoint::create(rt.executor(), *csock, {});
    ASSERT_TRUE(s && c);
    server_ep = *s;
    client_ep = *c;
    TransportConfig t;
    t.congestion = CongestionControl::Bbr;
    auto connected = rt.run(connect(*server_ep, *client_ep, t));
    ASSERT_TRUE(connected) << connected.error().message();
    pair = *connected;
  }

  std::shared_ptr<Endpoint> server_ep, client_ep;
  Pair pair;
};

class PathFallTest : public PathSizeTest, public ::testing::WithParamInterface<Fall> {};

TEST_P(PathFallTest, ATransferGoesOnWhenThePathShrinks) {
  const Fall& f = GetParam();
  std::string why;
  auto link = linkrill::testing::NetnsPair::make("qp", f.from, why);
  if (!link) GTEST_SKIP() << why;
  connect_over(*link, f.v6);
  if (HasFatalFailure()) return;
  const std::size_t headers = f.v6 ? 48 : 28;
  const std::size_t after = static_cast<std::size_t>(f.to) - headers;

  // The client's packets first grow past what the smaller path will carry.
  for (int i = 0; i < 50 && pair.client->max_packet_size() <= after; ++i) expect_transfer(rt, pair, 1 << 20, 1);
  ASSERT_GT(pair.client->max_packet_size(), after);

  constexpr std::uint64_t kTotal = 16 << 20;
  auto bi = rt.run(pair.client->open_bi());
  ASSERT_TRUE(bi);
  auto send = std::shared_ptr<proto::SendStream>(std::move(bi->send));
  auto sender = asio::co_spawn(rt.strand(), [send]() -> Task<Result<void>> { co_return co_await send_bulk(*send, kTotal, 2); },
                               asio::use_future);
  auto acc = rt.run(pair.server->accept_bi());
  ASSERT_TRUE(acc);
  std::promise<void> started;
  std::atomic<bool> shrunk{false};
  std::atomic<std::int64_t> resumed_ns{0};
  auto recv = std::shared_ptr<proto::RecvStream>(std::move(acc->recv));
  auto receiver = asio::co_spawn(
      rt.strand(),
      [&, recv]() -> Task<Result<std::array<std::uint8_t, 32>>> {
        blake3_hasher h;
        blake3_hasher_init(&h);
        std::vector<std::uint8_t> buf(256 * 1024);
        std::uint64_t total = 0, at_shrink = 0;
        bool told = false;
        for (;;) {
          auto n = co_await recv->read_some(buf);
          if (!n) co_return std::unexpected(n.error());
          if (*n == 0) break;
          blake3_hasher_update(&h, buf.data(), *n);
          total += *n;
          if (!told && total >= (2 << 20)) {
            // The reader pauses until the path has changed, so the rest
            // is sent after the change.
            told = true;
            started.set_value();
            asio::steady_timer pause(co_await asio::this_coro::executor);
            while (!shrunk.load()) {
              pause.expires_after(1ms);
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
          if (shrunk.load() && at_shrink == 0) at_shrink = total;
          // A window's worth past the change: the path carries data again.
          if (at_shrink && !resumed_ns.load() && total >= at_shrink + (4 << 20))
            resumed_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        EXPECT_EQ(total, kTotal);
        std::array<std::uint8_t, 32> out;
        blake3_hasher_finalize(&h, out.data(), out.size());
        co_return out;
      },
      asio::use_future);
  started.get_future().wait();
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.silent ? link->drop_longer_than(f.to, why) : link->set_mtu(f.to, why)) << why;
  shrunk = true;
  ASSERT_EQ(receiver.wait_for(30s), std::future_status::ready) << "the transfer stalled after the path shrank";
  auto got = receiver.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, digest_stream_of(kTotal, 2));
  EXPECT_TRUE(sender.get());
  if (resumed_ns.load())
    std::printf("[ info ] going again %.0f ms after the change\n",
                std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(resumed_ns.load())) - changed)
                    .count());
  EXPECT_GE(pair.client->packet_size_falls(), 1u);
  EXPECT_LE(pair.client->max_packet_size(), after);

  // Probing finds the largest of its sizes the smaller path carries.
  for (int i = 0; i < 100 && pair.client->max_packet_size() <= detail::kMinInitialDatagram; ++i)
    expect_transfer(rt, pair, 1 << 20, 3);
  EXPECT_GT(pair.client->max_packet_size(), detail::kMinInitialDatagram);
  EXPECT_LE(pair.client->max_packet_size(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Falls, PathFallTest,
    ::testing::Values(Fall{"Ipv4EthernetToTunnelSilently", false, 1500, 1400, true},
                      Fall{"Ipv4EthernetToTunnelRefused", false, 1500, 1400, false},
                      Fall{"Ipv4JumboToEthernetSilently", false, 9000, 1500, true},
                      Fall{"Ipv4JumboToEthernetRefused", false, 9000, 1500, false},
                      Fall{"Ipv6EthernetToTunnelSilently", true, 1500, 1400, true},
                      Fall{"Ipv6EthernetToTunnelRefused", true, 1500, 1400, false},
                      Fall{"Ipv6JumboToEthernetSilently", true, 9000, 1500, true},
                      Fall{"Ipv6JumboToEthernetRefused", true, 9000, 1500, false}),
    [](const ::testing::TestParamInfo<Fall>& i) { return std::string(i.param.name); });

// On a bad link small packets are lost too, and with nothing else in
// flight their retransmissions go unanswered for many probe timeouts: that
// says nothing about the path's size, which stays as probing found it.
TEST_F(PathSizeTest, SmallPacketsLostAloneLeaveThePacketSizeAlone) {
  std::string why;
  auto link = linkrill::testing::NetnsPair::make("qs", 1500, why);
  if (!link) GTEST_SKIP() << why;
  connect_over(*link, false);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 50 && pair.client->max_packet_size() <= detail::kMinInitialDatagram; ++i)
    expect_transfer(rt, pair, 1 << 20, 1);
  const std::size_t grown = pair.client->max_packet_size();
  ASSERT_GT(grown, detail::kMinInitialDatagram);

  ASSERT_TRUE(link->drop_shorter_than(link->b(), 400, why)) << why;
  auto bi = rt.run(pair.client->open_bi());
  ASSERT_TRUE(bi);
  const auto note = pattern(100, 4);
  ASSERT_TRUE(rt.run(bi->send->write_all(note)));
  // The write and two probes per timeout: twelve lost take six timeouts,
  // far past the three after which a stall of large packets counts.
  while (link->short_dropped(link->b()) < 12) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(link->keep_short(link->b(), why)) << why;
  auto acc = rt.run(pair.server->accept_bi());
  ASSERT_TRUE(acc);
  std::vector<std::uint8_t> got(note.size());
  ASSERT_TRUE(rt.run(acc->recv->read_exact(got)));
  EXPECT_EQ(got, note);
  EXPECT_EQ(pair.client->packet_size_falls(), 0u);
  EXPECT_EQ(pair.client->max_packet_size(), grown);
}

// On a link that loses packets at random the packets a probe's stream
// sends around it are lost now and then too; that says nothing about the
// probe. After each fall the sizes are probed again at 3 % loss, and the
// path's full size is found again every time.
TEST_F(PathSizeTest, RandomLossGivesUpNoSizeThePathCarries) {
  std::string why;
  auto link = linkrill::testing::NetnsPair::make("qr", 1500, why);
  if (!link) GTEST_SKIP() << why;
  connect_over(*link, false);
  if (HasFatalFailure()) return;
  constexpr std::size_t kFull = 1454;  // the largest probe size a 1,500-byte IPv4 link carries
  for (int i = 0; i < 50 && pair.client->max_packet_size() < kFull; ++i) expect_transfer(rt, pair, 1 << 20, 1);
  ASSERT_EQ(pair.client->max_packet_size(), kFull);
  ASSERT_TRUE(link->lose_at_random(3, why)) << why;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t falls = pair.client->packet_size_falls();
    {
      // As if the link had refused one full-size packet: the packets fall
      // back to the base size and the larger sizes are probed again.
      auto& st = pair.client->state();
      std::lock_guard lk(st.ep->mu);
      detail::path_refused(st, kFull, detail::now_ts());
      st.ep->kick(st);
    }
    ASSERT_EQ(pair.client->packet_size_falls(), falls + 1);
    for (int i = 0; i < 100 && pair.client->max_packet_size() < kFull; ++i) expect_transfer(rt, pair, 4 << 20, 2);
    EXPECT_EQ(pair.client->max_packet_size(), kFull);
  }
  EXPECT_GT(link->lost_at_random(link->a()) + link->lost_at_random(link->b()), 0u);
}

}  // namespace
}  // namespace linkrill::quic
