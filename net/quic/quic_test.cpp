// Two endpoints on loopback exchanging real QUIC: bulk transfers, stream
// windows and limits, cancellation, resets, closing and idle time-outs.
#include <asio/detached.hpp>

#include "net/quic/quic_test_fixture.hpp"

namespace linkrill::quic {
namespace {

// With four streams, two hand their buffers over (write_all_taking) and
// two are read as the stream's own buffers (read_exact_buffers): their bytes
// arrive as written, and acknowledged buffers come back for reuse. Loopback
// carries jumbo packets, and the sender finds that out: far fewer datagrams
// than 1,452-byte packets would take.
TEST_F(QuicTest, BulkTransferArrivesIntactOverOneAndFourStreams) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  std::atomic<int> given_back{0};
  for (int streams : {1, 4}) {
    SCOPED_TRACE(streams);
    auto pair = rt.run(connect(*server, *client));
    ASSERT_TRUE(pair) << pair.error().message();
    const std::uint64_t sent_before = client->stats().datagrams_sent;
    std::uint64_t each = kBulk / streams;
    std::vector<std::future<Result<void>>> senders;
    std::vector<std::future<Result<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>>>> receivers;
    for (int i = 0; i < streams; ++i) {
      auto bi = rt.run(pair->client->open_bi());
      ASSERT_TRUE(bi);
      auto send = std::shared_ptr<proto::SendStream>(std::move(bi->send));
      senders.push_back(asio::co_spawn(rt.strand(), [send, each, i, &given_back]() -> Task<Result<void>> {
        if (i >= 2) co_return co_await send_bulk_taking(*send, each, static_cast<std::uint8_t>(i), given_back);
        co_return co_await send_bulk(*send, each, static_cast<std::uint8_t>(i));
      }, asio::use_future));
      auto acc = rt.run(pair->server->accept_bi());
      ASSERT_TRUE(acc) << acc.error().message();
      auto recv = std::shared_ptr<proto::RecvStream>(std::move(acc->recv));
      receivers.push_back(asio::co_spawn(rt.strand(), [recv, i, each]() {
        return i % 2 == 1 ? recv_bulk_buffers(*recv, each) : recv_bulk(*recv);
      }, asio::use_future));
    }
    for (int i = 0; i < streams; ++i) {
      auto got = receivers[i].get();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->second, each);
      EXPECT_EQ(got->first, digest_stream_of(each, static_cast<std::uint8_t>(i)));
      EXPECT_TRUE(senders[i].get());
    }
    EXPECT_LT(client->stats().datagrams_sent - sent_before, kBulk / 4000) << "the packets never grew past 4,000 bytes";
    // The send chunks kept for reuse go with the last stream that wrote
    // them, not only with the connection: an idle connection holds no send
    // memory.
    auto& st = pair->client->state();
    std::size_t open = 0, spares = 0;
    bool connected = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(st.ep->mu);
        open = st.streams.size();
        spares = st.spare_chunks.size();
        connected = st.phase == detail::Phase::Open;
      }
      if (open == 0 || !connected) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(connected) << "the connection ended before its streams closed";
    EXPECT_EQ(open, 0u) << "streams still open on the client";
    EXPECT_EQ(spares, 0u) << "send chunks still kept after the streams closed";
  }
  EXPECT_GT(given_back.load(), 0) << "no buffer came back to a writer that handed its buffers over";
}

// Credit for the peer is announced in batches, not per read: with windows a
// few packets wide and reads smaller than a packet, the transfer must still
// run to its end.
TEST_F(QuicTest, TinyWindowsAndTinyReadsNeverStall) {
  TransportConfig t;
  t.stream_receive_window = 20'000;
  t.receive_window = 30'000;
  auto server = endpoint(ServerConfig{server_tls, t});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client, t));
  ASSERT_TRUE(pair) << pair.error().message();
  expect_transfer(rt, *pair, 3 << 20, 7, 777);

  // Readers that wait for whole pieces far larger than the windows, four at
  // once: they never wait for more than the peer may send.
  constexpr std::uint64_t each = 1 << 20;
  std::vector<std::future<Result<void>>> senders;
  std::vector<std::future<Result<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>>>> receivers;
  for (int i = 0; i < 4; ++i) {
    auto bi = rt.run(pair->client->open_bi());
    ASSERT_TRUE(bi);
    auto send = std::shared_ptr<proto::SendStream>(std::move(bi->send));
    senders.push_back(asio::co_spawn(rt.strand(), [send, i]() -> Task<Result<void>> {
      co_return co_await send_bulk(*send, each, static_cast<std::uint8_t>(i));
    }, asio::use_future));
    auto acc = rt.run(pair->server->accept_bi());
    ASSERT_TRUE(acc) << acc.error().message();
    auto recv = std::shared_ptr<proto::RecvStream>(std::move(acc->recv));
    receivers.push_back(
        asio::co_spawn(rt.strand(), [recv]() { return recv_bulk_buffers(*recv, each); }, asio::use_future));
  }
  for (int i = 0; i < 4; ++i) {
    auto got = receivers[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, digest_stream_of(each, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(senders[i].get());
  }
}

// A stream's window grows while its reader keeps up, and never past its
// maximum. Once the reader has everything, the credit the sender has left
// is at least half the window the receiver reached and at most all of it.
TEST_F(QuicTest, AStreamWindowGrowsWhileItsReaderKeepsUpAndNoFurtherThanItsMaximum) {
  constexpr std::uint64_t kStart = 64 * 1024, kMax = 256 * 1024, kTotal = 16 << 20;
  for (std::uint64_t max : {std::uint64_t{0}, kMax}) {
    SCOPED_TRACE(max);
    TransportConfig t;
    t.stream_receive_window = kStart;
    t.max_stream_receive_window = max;
    auto server = endpoint(ServerConfig{server_tls, t});
    auto client = endpoint(std::nullopt);
    auto pair = rt.run(connect(*server, *client, t));
    ASSERT_TRUE(pair) << pair.error().message();
    auto out = rt.run(pair->client->open_bi());
    ASSERT_TRUE(out);
    auto block = pattern(1 << 20, 3);
    auto sent = asio::co_spawn(asio::make_strand(rt.executor()), [&]() -> Task<Result<void>> {
      for (std::uint64_t done = 0; done < kTotal; done += block.size()) {
        auto r = co_await out->send->write_all(block);
        if (!r) co_return r;
      }
      co_return Result<void>{};
    }, asio::use_future);
    auto in = rt.run(pair->server->accept_bi());
    ASSERT_TRUE(in);
    std::vector<std::uint8_t> back(kTotal);
    ASSERT_TRUE(rt.run(in->recv->read_exact(back)));
    ASSERT_TRUE(sent.get());

    auto credit_left = [&] {
      auto& st = pair->client->state();
      std::lock_guard lk(st.ep->mu);
      return st.streams.size() == 1 ? ngtcp2_conn_get_max_stream_data_left(st.ng, st.streams.begin()->first) : 0;
    };
    const std::uint64_t reached = max == 0 ? kStart : kMax;
    std::uint64_t left = 0;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      left = credit_left();
      if (left >= reached / 2) break;
      rt.run(testing::sleep(10ms));
    }
    rt.run(testing::sleep(100ms));  // nothing more arrives past the window
    left = credit_left();
    EXPECT_GE(left, reached / 2);
    EXPECT_LE(left, reached);
  }
}

// Readers that stop on one connection: some after reading (their windows
// grown), some before reading anything. Each holds its stream open unread,
// while the server keeps writing what it asked for through handed-over
// buffers. The readers that go on reading get every byte, and a request on
// a fresh stream is answered while the others are still stopped: neither
// the server's send budget nor the client's receive credit is left to the
// stopped streams.
struct Stopped {
  int after_reading, before_reading;
};

class StoppedReadersTest : public QuicTest, public ::testing::WithParamInterface<Stopped> {};

// A request: how many bytes to answer with, and the pattern's seed.
std::array<std::uint8_t, 9> request(std::uint64_t size, std::uint8_t seed) {
  std::array<std::uint8_t, 9> r{};
  for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(size >> (8 * i));
  r[8] = seed;
  return r;
}

Task<void> answer(std::shared_ptr<proto::BiStream> bi) {
  std::array<std::uint8_t, 9> r{};
  if (!co_await bi->recv->read_exact(r)) co_return;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{r[i]} << (8 * i);
  std::atomic<int> given_back{0};
  (void)co_await send_bulk_taking(*bi->send, size, r[8], given_back);
}

TEST_P(StoppedReadersTest, TheOtherStreamsOfTheConnectionGoOn) {
  const Stopped k = GetParam();
  constexpr int kStreams = 64;
  constexpr std::uint64_t kLong = 8 << 20, kRead = 3 << 20, kShort = 1 << 20;
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair) << pair.error().message();
  auto serving = asio::co_spawn(rt.strand(), [this, conn = pair->server]() -> Task<void> {
    for (;;) {
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      asio::co_spawn(rt.strand(), answer(std::make_shared<proto::BiStream>(std::move(*bi))), asio::detached);
    }
  }, asio::use_future);

  auto ask = [&](std::uint64_t size, std::uint8_t seed) {
    auto bi = rt.run(pair->client->open_bi());
    EXPECT_TRUE(bi) << bi.error().message();
    if (!bi) return std::shared_ptr<proto::BiStream>();
    EXPECT_TRUE(rt.run(bi->send->write_all(request(size, seed))));
    return std::make_shared<proto::BiStream>(std::move(*bi));
  };
  std::vector<std::shared_ptr<proto::BiStream>> stopped;
  // Read while the reader keeps up, so their windows grow, then stopped.
  std::vector<std::future<Result<void>>> first_reads;
  for (int i = 0; i < k.after_reading; ++i) {
    auto bi = ask(kLong, 1);
    ASSERT_TRUE(bi);
    stopped.push_back(bi);
    first_reads.push_back(asio::co_spawn(rt.strand(), [bi]() -> Task<Result<void>> {
      std::vector<std::vector<std::uint8_t>> bufs;
      for (std::uint64_t done = 0; done < kRead; done += 256 * 1024) {
        if (auto r = co_await bi->recv->read_exact_buffers(256 * 1024, bufs); !r) co_return r;
        bi->recv->give_back(bufs);
      }
      co_return Result<void>{};
    }, asio::use_future));
  }
  for (auto& f : first_reads) ASSERT_TRUE(f.get());
  for (int i = 0; i < k.before_reading; ++i) {
    auto bi = ask(kLong, 2);
    ASSERT_TRUE(bi);
    stopped.push_back(bi);
  }
  std::uint64_t grown = 0;
  {
    auto& st = pair->client->state();
    std::lock_guard lk(st.ep->mu);
    for (auto& [id, s] : st.streams) grown = std::max(grown, s->rx_window);
  }
  std::printf("[ info ] largest receive window of a stopped stream: %llu\n", static_cast<unsigned long long>(grown));

  std::vector<std::future<Result<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>>>> readers;
  const int reading = kStreams - k.after_reading - k.before_reading;
  for (int i = 0; i < reading; ++i) {
    auto bi = ask(kShort, static_cast<std::uint8_t>(10 + i));
    ASSERT_TRUE(bi);
    readers.push_back(asio::co_spawn(rt.strand(), [bi]() { return recv_bulk(*bi->recv); }, asio::use_future));
  }
  for (int i = 0; i < reading; ++i) {
    ASSERT_EQ(readers[i].wait_for(60s), std::future_status::ready) << "reader " << i << " got stuck";
    auto got = readers[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second, kShort);
    EXPECT_EQ(got->first, digest_stream_of(kShort, static_cast<std::uint8_t>(10 + i)));
  }

  // The stopped readers stay stopped, with their streams open, while a
  // fresh stream asks for one byte.
  const auto asked = std::chrono::steady_clock::now();
  auto fresh = ask(1, 3);
  ASSERT_TRUE(fresh);
  std::uint8_t byte = 0;
  auto answered = asio::co_spawn(rt.strand(), fresh->recv->read_exact({&byte, 1}), asio::use_future);
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready) << "the fresh request got no answer";
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(byte, pattern(1, 3)[0]);
  std::printf("[ info ] answered in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  pair->client->close(0, "done");
  pair->server->close(0, "done");
  serving.wait();
}

INSTANTIATE_TEST_SUITE_P(
    Counts, StoppedReadersTest,
    ::testing::Values(Stopped{3, 0}, Stopped{0, 5}, Stopped{0, 12}, Stopped{5, 5}, Stopped{31, 32}, Stopped{63, 0},
                      Stopped{0, 63}),
    [](const ::testing::TestParamInfo<Stopped>& i) {
      return std::to_string(i.param.after_reading) + "AfterReading" + std::to_string(i.param.before_reading) +
             "BeforeReading";
    });

TEST_F(QuicTest, StreamBeyondThePeersLimitWaitsForASlot) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  std::vector<proto::BiStream> open;
  for (int i = 0; i < 100; ++i) {
    auto bi = rt.run(pair->client->open_bi());
    ASSERT_TRUE(bi) << i;
    std::uint8_t byte = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(rt.run(bi->send->write_all({&byte, 1})));
    open.push_back(std::move(*bi));
  }
  auto c = pair->client;
  auto extra = asio::co_spawn(rt.strand(), c->open_bi(), asio::use_future);
  EXPECT_EQ(extra.wait_for(300ms), std::future_status::timeout);
  // The server takes one stream, reads its byte and releases both halves; the
  // client finishes its side, so the stream closes and its credit comes back.
  // Streams reach the server in whatever order their packets left, so the
  // byte says which one it took.
  auto acc = rt.run(pair->server->accept_bi());
  ASSERT_TRUE(acc);
  std::uint8_t got = 255;
  ASSERT_TRUE(rt.run(acc->recv->read_exact({&got, 1})));
  ASSERT_LT(got, open.size());
  ASSERT_TRUE(rt.run(open[got].send->finish()));
  acc->send.reset();
  ASSERT_EQ(extra.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(extra.get());
}

// Opens a stream on `c` within `limit`; nothing when no credit came in time.
std::optional<proto::BiStream> open_within(Runtime& rt, const std::shared_ptr<Connection>& c,
                                           std::chrono::milliseconds limit) {
  auto r = rt.run([c, limit]() -> Task<std::optional<proto::BiStream>> {
    auto res = co_await (c->open_bi() || testing::sleep(limit));
    if (res.index() == 1 || !std::get<0>(res)) co_return std::nullopt;
    co_return std::move(*std::get<0>(res));
  }());
  return r;
}

TEST_F(QuicTest, StreamsNeverAcceptedHoldThePeersCreditUntilAccepted) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  // Open, write, reset and stop: the stream closes on both sides without the
  // server's application ever seeing it.
  std::uint8_t byte = 1;
  int opened = 0;
  for (; opened < 130; ++opened) {
    auto bi = open_within(rt, pair->client, 1s);
    if (!bi) break;
    ASSERT_TRUE(rt.run(bi->send->write_all({&byte, 1})));
    bi->send->reset(0);
    bi->recv->stop(0);
  }
  // A stream whose open and reset reach the server in one packet may be
  // closed by the QUIC library before it is ever handed up: it never waits,
  // so its credit comes back at once. Every stream that does wait holds its
  // slot: exactly the advertised 100 wait once the client is held up.
  EXPECT_GE(opened, 100);
  EXPECT_LT(opened, 130);
  std::size_t waiting = 0;
  for (int i = 0; i < 500 && waiting != 100; ++i) {
    {
      auto& st = pair->server->state();
      std::lock_guard lk(st.ep->mu);
      waiting = st.accept_queue.size();
    }
    if (waiting != 100) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(waiting, 100u);
  // Accepting one of the closed streams hands its slot back.
  auto c = pair->client;
  auto extra = asio::co_spawn(rt.strand(), c->open_bi(), asio::use_future);
  auto acc = rt.run(pair->server->accept_bi());
  ASSERT_TRUE(acc);
  ASSERT_EQ(extra.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(extra.get());
}

// Opens a unidirectional stream from the client, which the API never does,
// through its QUIC state, and queues one byte on it, with the end or without.
bool open_uni_with_byte(Connection& c, bool fin) {
  auto& st = c.state();
  std::lock_guard lk(st.ep->mu);
  if (!st.ng || ngtcp2_conn_get_streams_uni_left(st.ng) == 0) return false;
  auto s = std::make_shared<detail::StreamState>();
  s->conn = &st;
  if (ngtcp2_conn_open_uni_stream(st.ng, &s->id, s.get()) != 0) return false;
  s->tx.push_back({1});
  s->tx_end = 1;
  s->fin_wanted = fin;
  st.tx_buffered += 1;
  st.streams[s->id] = s;
  s->queued = true;
  st.send_queue.push_back(s);
  st.ep->kick(st);
  return true;
}

TEST_F(QuicTest, PeerUnidirectionalStreamsCloseAndHandTheirCreditBack) {
  // Nothing here reads unidirectional streams: the server stops each one, and
  // once it has closed its slot comes back, so a peer may open any number of
  // them over time but never more than the advertised few at once.
  struct Case {
    const char* name;
    bool fin;
  } cases[] = {{"finished by the peer", true}, {"left open by the peer", false}};
  for (auto k : cases) {
    SCOPED_TRACE(k.name);
    TransportConfig t;
    t.max_concurrent_uni_streams = 3;
    auto server = endpoint(ServerConfig{server_tls, t});
    auto client = endpoint(std::nullopt);
    auto pair = rt.run(connect(*server, *client));
    ASSERT_TRUE(pair);
    int opened = 0;
    for (int wait = 0; opened < 40 && wait < 400;) {
      if (open_uni_with_byte(*pair->client, k.fin)) {
        ++opened;
        wait = 0;
      } else {
        ++wait;
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(opened, 40);
    // The connection is still sound for the streams the application uses.
    expect_transfer(rt, *pair, 4096, 3);
  }
}

TEST_F(QuicTest, DeadlineCancelsAStalledReadWhileTheConnectionGoesOn) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  auto stalled = rt.run(pair->client->open_bi());
  auto busy = rt.run(pair->client->open_bi());
  ASSERT_TRUE(stalled && busy);
  auto r = rt.run([&]() -> Task<Result<std::size_t>> {
    std::uint8_t buf[16];
    auto res = co_await (stalled->recv->read_some(buf) || testing::sleep(200ms));
    if (res.index() == 1) co_return fail(ErrorKind::TimedOut, "deadline");
    co_return std::get<0>(std::move(res));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  // The other stream and the connection still work.
  auto payload = pattern(300000, 3);
  ASSERT_TRUE(rt.run(busy->send->write_all(payload)));
  ASSERT_TRUE(rt.run(busy->send->finish()));
  auto acc = rt.run(pair->server->accept_bi());
  ASSERT_TRUE(acc);
  std::vector<std::uint8_t> back(payload.size());
  ASSERT_TRUE(rt.run(acc->recv->read_exact(back)));
  EXPECT_EQ(back, payload);
  EXPECT_FALSE(pair->client->is_closed());
}

// A read that loses a race keeps its bytes for the next read. The race is
// set so that the other side wins after the data has come and before the
// read has resumed: the reader's strand is held while the end of the other
// side and then the read's wake-up are queued on it, in that order.
TEST_F(QuicTest, AReadThatLosesARaceKeepsItsBytesForTheNextRead) {
  auto a = accepted_stream();
  ASSERT_TRUE(a.server_side);
  auto& st = a.server_side;

  auto reader = rt.strand();
  asio::steady_timer other(reader, std::chrono::hours(1));
  std::array<std::uint8_t, 64> buf;
  auto race = [&]() -> Task<std::size_t> {
    auto r = co_await (a.server.recv->read_some(buf) || other.async_wait(use_tuple));
    co_return r.index();
  };
  auto raced = asio::co_spawn(reader, race(), asio::use_future);
  rt.run(testing::sleep(100ms));  // the read waits

  const auto more = pattern(40, 6);
  auto send_more = [&]() -> Task<Result<void>> {
    auto w = co_await a.client.send->write_all(more);
    if (!w) co_return w;
    co_return co_await a.client.send->finish();
  };
  std::future<Result<void>> sent;
  std::promise<void> held;
  asio::post(reader, [&] {
    other.cancel();  // the other side ends (a timer's cancelled wait completes as well as an expiry)
    std::this_thread::sleep_for(20ms);
    sent = asio::co_spawn(rt.strand(), send_more(), asio::use_future);
    auto until = std::chrono::steady_clock::now() + 5s;
    for (bool in = false; !in && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      std::lock_guard lk(st->rx_mu);
      in = !st->rx.empty();
    }
    std::this_thread::sleep_for(20ms);  // the wake-up is queued as its receive round ends
    held.set_value();
  });
  held.get_future().wait();
  EXPECT_EQ(raced.get(), 1u);
  ASSERT_TRUE(sent.get());
  std::vector<std::uint8_t> got(more.size());
  auto r = rt.run(a.server.recv->read_exact(got));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, more);
  auto end = rt.run(a.server.recv->read_some(got));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

// An exact read waits in rounds; one that loses a race after a first round
// gives back what that round took, so the next read gets every byte in order.
TEST_F(QuicTest, AnExactReadThatLosesARaceGivesBackWhatItTook) {
  auto a = accepted_stream();
  ASSERT_TRUE(a.server_side);
  // More than one round takes (a quarter of the stream window) has come, not all that is asked.
  constexpr std::size_t kAsked = 400 * 1024, kCame = 350'000;
  const auto bytes = pattern(kAsked + 1000, 9);
  ASSERT_TRUE(rt.run(a.client.send->write_all({bytes.data(), kCame})));
  auto& c = a.pair.server->state();
  const auto read_before = c.rx_read_total.load();

  auto reader = rt.strand();
  asio::steady_timer other(reader, std::chrono::hours(1));
  std::vector<std::vector<std::uint8_t>> out;
  auto race = [&]() -> Task<std::size_t> {
    auto r = co_await (a.server.recv->read_exact_buffers(kAsked, out) || other.async_wait(use_tuple));
    co_return r.index();
  };
  auto raced = asio::co_spawn(reader, race(), asio::use_future);
  while (c.rx_read_total.load() - read_before < c.transport.stream_receive_window / 4)
    std::this_thread::sleep_for(1ms);  // the first round has taken its bytes
  asio::post(reader, [&] { other.cancel(); });
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_TRUE(out.empty());

  auto rest = std::span<const std::uint8_t>(bytes).subspan(kCame);
  ASSERT_TRUE(rt.run(a.client.send->write_all(rest)));
  ASSERT_TRUE(rt.run(a.client.send->finish()));
  std::vector<std::uint8_t> got(bytes.size());
  auto r = rt.run(a.server.recv->read_exact(got));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(got == bytes);
  auto end = rt.run(a.server.recv->read_some(got));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST_F(QuicTest, ResetAndStopCarryTheirCodes) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  auto bi = rt.run(pair->client->open_bi());
  std::uint8_t b = 1;
  ASSERT_TRUE(rt.run(bi->send->write_all({&b, 1})));
  auto acc = rt.run(pair->server->accept_bi());
  ASSERT_TRUE(acc);
  ASSERT_TRUE(rt.run(acc->recv->read_exact({&b, 1})));
  bi->send->reset(42);
  auto r = rt.run(acc->recv->read_some({&b, 1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ConnectionReset);
  EXPECT_NE(r.error().text().find("42"), std::string::npos);
  EXPECT_TRUE(is_transport_error(r.error()));
  auto again = rt.run(bi->send->write_all({&b, 1}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Closed);

  // Stopping the receive half makes the peer's writes fail soon after.
  auto bi2 = rt.run(pair->client->open_bi());
  ASSERT_TRUE(rt.run(bi2->send->write_all({&b, 1})));
  auto acc2 = rt.run(pair->server->accept_bi());
  ASSERT_TRUE(acc2);
  ASSERT_TRUE(rt.run(acc2->recv->read_exact({&b, 1})));
  acc2->recv->stop(9);
  auto chunk = pattern(64 * 1024, 1);
  Result<void> w;
  for (int i = 0; i < 200 && w; ++i) {
    w = rt.run(bi2->send->write_all(chunk));
    if (w) rt.run(testing::sleep(5ms));
  }
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::BrokenPipe);
  EXPECT_TRUE(is_transport_error(w.error()));
}

TEST_F(QuicTest, ReleasedHalvesFinishAndStop) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  auto bi = rt.run(pair->client->open_bi());
  std::uint8_t b[3] = {1, 2, 3};
  ASSERT_TRUE(rt.run(bi->send->write_all(b)));
  bi->send.reset();  // released without finish: finished
  auto acc = rt.run(pair->server->accept_bi());
  ASSERT_TRUE(acc);
  std::uint8_t got[4];
  ASSERT_TRUE(rt.run(acc->recv->read_exact({got, 3})));
  auto end = rt.run(acc->recv->read_some(got));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeer) {
  auto server = endpoint(ServerConfig{server_tls, {}});
  auto client = endpoint(std::nullopt);
  auto pair = rt.run(connect(*server, *client));
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->client->stable_id(), pair->server->stable_id());
  EXPECT_EQ(pair->server->peer_certificates().size(), 1u);
  EXPECT_EQ(pair->client->alpn(), "t/1");
  auto waiting = asio::co_spawn(rt.strand(), pair->server->accept_bi(), asio::use_future);
  pair->client->close(6, "race loser");
  auto info = rt.run(pair->server->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 6u);
  EXPECT_EQ(info.reason, "race loser");
  auto acc = waiting.get();
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().kind(), ErrorKind::ConnectionAborted);
  EXPECT_TRUE(is_transport_error(acc.error()));
  auto local = pair->client->close_info();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->kind, CloseInfo::Kind::LocallyClosed);
  EXPECT_FALSE(rt.run(pair->client->open_bi()));
}

// Data and the end of a stream that came in the receive round that also
// ended the connection are readable when a reader learns of that end (so a
// reader that reads just then does not see the end first), however the
// connection ends in the round. The round is played by hand: the stream's
// data staged, then the end, then the delivery that closes the round.
TEST_F(QuicTest, DataThatCameBeforeTheConnectionsEndIsReadFirst) {
  // A reader woken under the stream's lock: it notes what is readable then.
  struct Witness final : detail::WaitOp {
    detail::StreamState* s = nullptr;
    std::optional<std::pair<std::size_t, bool>> seen;
    void complete(bool) override {
      if (!seen) seen = {s->rx.size(), s->rx_fin};
    }
  };
  enum class End { LocalClose, PeerClose, Gone };
  for (auto end : {End::LocalClose, End::PeerClose, End::Gone}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto a = accepted_stream();
    ASSERT_TRUE(a.server_side);
    const auto last = pattern(3000, 4);
    auto witness = std::make_shared<Witness>();
    {
      auto& c = a.pair.server->state();
      auto& ep = *c.ep;
      std::lock_guard lk(ep.mu);
      auto& s = a.server_side;
      witness->s = s.get();
      {
        std::lock_guard rx_lk(s->rx_mu);
        s->rx_waiters.add(witness);
      }
      s->rx_staged.append(last.data(), last.size());
      s->rx_staged_fin = true;
      s->staged_listed = true;
      ep.staged.push_back(s);
      switch (end) {
        case End::LocalClose:
          ep.local_close(c, CloseInfo{CloseInfo::Kind::LocallyClosed, false, 0, {}}, 0, true, {});
          break;
        case End::PeerClose:
          ep.handle_error(c, NGTCP2_ERR_DRAINING);
          break;
        case End::Gone:
          ep.destroy(c);
          break;
      }
      ep.deliver_staged();
    }
    ASSERT_TRUE(witness->seen);
    EXPECT_EQ(witness->seen->first, last.size());
    EXPECT_TRUE(witness->seen->second);
    std::vector<std::uint8_t> got(last.size());
    auto r = rt.run(a.server.recv->read_exact(got));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got, last);
    auto eof = rt.run(a.server.recv->read_some(got));
    ASSERT_TRUE(eof) << eof.error().message();
    EXPECT_EQ(*eof, 0u);
  }
}

TEST_F(QuicTest, IdleConnectionTimesOutUnlessKeptAlive) {
  TransportConfig idle;
  idle.max_idle_timeout = 400ms;
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool survives;
  } cases[] = {{0ms, false}, {100ms, true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.keep_alive.count());
    TransportConfig t = idle;
    t.keep_alive_interval = c.keep_alive;
    auto server = endpoint(ServerConfig{server_tls, idle});
    auto client = endpoint(std::nullopt);
    auto pair = rt.run(connect(*server, *client, t));
    ASSERT_TRUE(pair);
    rt.run(testing::sleep(1500ms));
    if (c.survives) {
      EXPECT_FALSE(pair->client->is_closed());
      continue;
    }
    // The idle period is at least three probe timeouts, which a loaded
    // machine's round-trip samples can stretch: wait for the close.
    for (int i = 0; i < 100 && !pair->client->is_closed(); ++i) rt.run(testing::sleep(100ms));
    auto info = pair->client->close_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, CloseInfo::Kind::TimedOut);
    EXPECT_EQ(info->to_error().kind(), ErrorKind::TimedOut);
  }
}

}  // namespace

// Receive rounds of any size move to the reader's queue in order, by whole
// blocks or pieces, and rounds of a few bytes each (a peer's tiny frames)
// never leave a block per round behind: each block but the first (read
// from) and the last stays at least half full.
TEST(ByteFifo, RoundsMoveInOrderAndSmallRoundsShareBlocks) {
  using detail::ByteFifo;
  struct Case {
    const char* name;
    std::size_t round, rounds;
  };
  for (auto [name, round, rounds] : {Case{"one byte", 1, 5000}, Case{"a packet", 1452, 300},
                                     Case{"just under half a block", ByteFifo::kBlock / 2 - 1, 9},
                                     Case{"a block and a bit", ByteFifo::kBlock + 7, 5}}) {
    SCOPED_TRACE(name);
    ByteFifo staged, rx;
    std::vector<std::uint8_t> sent, got;
    for (std::size_t r = 0; r < rounds; ++r) {
      std::vector<std::uint8_t> bytes(round);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(sent.size() * 7 + (&b - bytes.data()));
      staged.append(bytes.data(), bytes.size());
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      rx.splice_from(staged);
      EXPECT_TRUE(staged.empty());
      EXPECT_LE(rx.block_count(), rx.size() / (ByteFifo::kBlock / 2) + 2);
      if (r % 3 == 2) {  // a reader now and then: whole blocks, then a piece
        std::vector<std::vector<std::uint8_t>> blocks;
        rx.take_blocks(blocks, 3 * ByteFifo::kBlock);
        std::vector<std::uint8_t> piece(1000);
        if (r % 2 == 0) piece.resize(rx.pop(piece.data(), piece.size()));
        else piece = rx.pop_part(piece.size());  // at most the rest of the front block
        EXPECT_LE(piece.size(), 1000u);
        blocks.push_back(std::move(piece));
        if (r % 4 == 1) {  // now and then the reader puts it all back, read part way into the next block
          std::vector<std::uint8_t> more(1 + r % 7);
          more.resize(rx.pop(more.data(), more.size()));
          blocks.push_back(std::move(more));
          rx.put_back(blocks);
          continue;
        }
        for (auto& b : blocks) {
          got.insert(got.end(), b.begin(), b.end());
          rx.give_back(std::move(b));
        }
      }
    }
    std::vector<std::uint8_t> rest(rx.size());
    EXPECT_EQ(rx.pop(rest.data(), rest.size()), rest.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(got, sent);
  }
}

}  // namespace linkrill::quic
