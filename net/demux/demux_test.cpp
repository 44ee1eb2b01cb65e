#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"
#include "net/demux/demux.hpp"
#include "tests/support/netns_pair.hpp"

#include <dirent.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace linkrill::demux {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Polls `pred` until it holds or 5 s pass.
template <class P>
bool eventually(P pred) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A plain blocking peer socket on loopback.
struct Peer {
  asio::io_context io;
  udp::socket sock;
  explicit Peer(const udp::endpoint& at = udp::endpoint(asio::ip::make_address("::1"), 0)) : sock(io, at) {
    timeval tv{2, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  udp::endpoint local() const { return sock.local_endpoint(); }
  void send(const Bytes& b, const udp::endpoint& to) { sock.send_to(asio::buffer(b), to); }
  std::optional<std::pair<Bytes, udp::endpoint>> recv() {
    // Plain recvfrom: Asio's blocking receive ignores SO_RCVTIMEO.
    Bytes buf(70000);
    udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    ssize_t n = ::recvfrom(sock.native_handle(), buf.data(), buf.size(), 0, from.data(), &len);
    if (n < 0) return std::nullopt;
    from.resize(len);
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(buf, from);
  }
};

class DemuxTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  // Watch each socket's two loops, so the runtime is never torn down
  // under loops that are still ending.
  std::vector<std::pair<StunReceiver, std::unique_ptr<SendQueuePoller>>> watched;

  void TearDown() override {
    EXPECT_TRUE(eventually([&] {
      for (auto& [stun, poller] : watched) {
        std::optional<Result<PacketIn>> r;
        while ((r = stun.try_recv()) && *r) {
        }
        if (!r || !poller->is_closed()) return false;
      }
      return true;
    })) << "a socket's loops did not end";
  }

  DemuxSocketPtr bind(DemuxTiming timing = {}) {
    auto s = bind_demux_socket(rt.executor(), udp::endpoint(asio::ip::make_address("::"), 0), timing);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return nullptr;
    watched.emplace_back((*s)->subscribe_stun(), (*s)->make_send_poller());
    return *s;
  }
  static udp::endpoint loopback_of(const DemuxSocketPtr& s, const char* ip = "::1") {
    return udp::endpoint(asio::ip::make_address(ip), s->local_addr()->port());
  }
  static Bytes drain_one(const DemuxSocketPtr& s) {
    Bytes buf(kRecvBufferSize);
    auto r = s->try_recv(buf);
    if (!r) return {};
    buf.resize(r->len);
    return buf;
  }
};

TEST_F(DemuxTest, BindRefusesIpv4AndReportsChosenPort) {
  auto v4 = bind_demux_socket(rt.executor(), udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), "listen 必须为 IPv6 地址（双栈），如 [::]:0");
  auto s = bind();
  auto local = s->local_addr();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->address().is_v6());
  EXPECT_NE(local->port(), 0);
  EXPECT_NE(s->describe().find("DemuxSocket"), std::string::npos);
}

TEST_F(DemuxTest, SortsDatagramsIntoStunChannelAndQuicInbox) {
  auto s = bind();
  auto stun = s->subscribe_stun();
  const Bytes cookie_tail = {0x21, 0x12, 0xA4, 0x42};
  auto with_cookie = [&](std::uint8_t first) { return Bytes{first, 0, 0, 0, 0x21, 0x12, 0xA4, 0x42}; };
  struct Case {
    const char* what;
    Bytes data;
    bool stun;
  } cases[] = {
      {"empty", {}, false},
      {"7 bytes starting 00 01", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4}, false},
      {"8 bytes, first 0x40", with_cookie(0x40), false},
      {"8 bytes, first 0x3F", with_cookie(0x3F), true},
      {"8 bytes, first 0x00", with_cookie(0x00), true},
      {"8 bytes, no cookie", {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x43}, false},
  };
  Peer peer;
  for (auto& c : cases) peer.send(c.data, loopback_of(s));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stun) {
      auto got = rt.block_on(with_timeout(2s, stun.recv(), Error(ErrorKind::TimedOut, "no STUN datagram")));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->data, c.data);
      EXPECT_EQ(got->from, peer.local());
    } else {
      ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued > 0; }));
      Bytes buf(64);
      auto r = s->try_recv(buf);
      ASSERT_TRUE(r);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->len), c.data);
      EXPECT_EQ(r->from, peer.local());
      EXPECT_EQ(r->stride, r->len);
    }
  }
  EXPECT_EQ(s->inbox_stats().queued, 0u);
}

TEST_F(DemuxTest, StunWithoutSubscriberIsGoneAndIpv4PeersAppearMapped) {
  auto s = bind();
  Peer v4(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  v4.send({0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42}, loopback_of(s, "127.0.0.1"));
  v4.send({0x41, 1, 2}, loopback_of(s, "127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == 1; }));
  Bytes buf(16);
  auto r = s->try_recv(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, 3u);  // the STUN-looking one went nowhere
  EXPECT_EQ(r->from, to_mapped_v6(v4.local()));
  EXPECT_EQ(r->from.address().to_string(), "::ffff:127.0.0.1");
}

// A probe-sized datagram's source is noted for the watches that were there
// when it came, in either address form; it still reaches the inbox.
TEST_F(DemuxTest, AWatchHearsTheProbesThatCameAfterItBegan) {
  auto s = bind();
  Peer early, v4(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), other;
  const Bytes probe(kProbeBytes, 0x5a);
  auto first = s->watch_probes();
  early.send(probe, loopback_of(s));
  ASSERT_TRUE(eventually([&] { return first->heard(early.local()); }));
  auto second = s->watch_probes();
  v4.send(probe, loopback_of(s, "127.0.0.1"));
  other.send(Bytes(kProbeBytes + 1, 0x5a), loopback_of(s));
  ASSERT_TRUE(eventually([&] { return second->heard(v4.local()) && s->inbox_stats().queued == 3; }));
  EXPECT_TRUE(second->heard(to_mapped_v6(v4.local())));
  EXPECT_FALSE(second->heard(early.local()));  // before it began
  EXPECT_FALSE(second->heard(other.local()));  // not a probe's size

  // One waits for its target, not for any probe.
  auto waiting = [](std::shared_ptr<const ProbeWatch> w, udp::endpoint from) -> Task<Result<bool>> {
    co_return co_await w->heard_within(from, 30s);
  };
  auto wait = spawn(rt.executor(), waiting(first, other.local()));
  early.send(probe, loopback_of(s));
  EXPECT_TRUE(eventually([&] { return second->heard(early.local()); }));  // heard again, now for it too
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wait.is_finished());
  other.send(probe, loopback_of(s));
  auto heard = rt.block_on(with_timeout(5s, wait.join(), Error(ErrorKind::TimedOut, "not woken")));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_TRUE(*heard);
}

// A watch keeps the sources it asked for however many others probe, and a
// wait for one source is woken by that source alone.
TEST_F(DemuxTest, AWatchKeepsTheSourcesItAskedForAndOnlyTheirProbesWakeIt) {
  auto s = bind();
  Peer peer, awaited;
  std::vector<std::unique_ptr<Peer>> others;
  for (std::size_t i = 0; i < kMaxProbeSources; ++i) others.push_back(std::make_unique<Peer>());
  const Bytes probe(kProbeBytes, 0x5a);
  const std::vector<udp::endpoint> asked{peer.local()};
  auto watch = s->watch_probes(asked);
  peer.send(probe, loopback_of(s));
  ASSERT_TRUE(eventually([&] { return watch->heard(peer.local()); }));

  auto waiting = [](std::shared_ptr<const ProbeWatch> w, udp::endpoint from) -> Task<Result<bool>> {
    co_return co_await w->heard_within(from, 30s);
  };
  auto wait = spawn(rt.executor(), waiting(watch, awaited.local()));
  std::this_thread::sleep_for(50ms);  // the wait has begun
  for (auto& o : others) o->send(probe, loopback_of(s));
  ASSERT_TRUE(eventually([&] {
    return std::all_of(others.begin(), others.end(), [&](const auto& o) { return watch->heard(o->local()); });
  }));
  EXPECT_TRUE(watch->heard(peer.local()));
  EXPECT_FALSE(wait.is_finished());
  awaited.send(probe, loopback_of(s));
  auto heard = rt.block_on(with_timeout(5s, wait.join(), Error(ErrorKind::TimedOut, "not woken")));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_TRUE(*heard);
  EXPECT_LE(watch->wakeups(), 1u);  // by its own source, not by the others
}

TEST_F(DemuxTest, FullInboxDropsAndCountsWithoutWaking) {
  auto s = bind();
  std::atomic<int> woken{0};
  std::array<std::uint8_t, 8> buf{};
  std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(buf)};
  std::array<RecvMeta, 1> metas{};
  ASSERT_FALSE(s->poll_recv([&] { woken++; }, bufs, metas).has_value());  // pending, waker stored

  Peer peer;
  std::size_t sent = 0;
  // In rounds, so the kernel's receive buffer never overflows.
  while (sent < kInboxCapacity) {
    for (int i = 0; i < 64; ++i, ++sent) peer.send({0x40, static_cast<std::uint8_t>(sent)}, loopback_of(s));
    ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == sent; }));
  }
  EXPECT_EQ(woken.load(), 1);
  peer.send({0x40, 0xFF}, loopback_of(s));
  ASSERT_TRUE(eventually([&] { return s->inbox_stats().dropped == 1; }));
  EXPECT_EQ(s->inbox_stats().queued, kInboxCapacity);
  EXPECT_EQ(woken.load(), 1);
  // The queue still delivers oldest first.
  EXPECT_EQ(drain_one(s), (Bytes{0x40, 0x00}));
}

TEST_F(DemuxTest, OversizedDatagramIsSkippedAndNextDelivered) {
  auto s = bind();
  Peer peer;
  peer.send(Bytes(100, 0x40), loopback_of(s));
  peer.send(Bytes(10, 0x41), loopback_of(s));
  ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == 2; }));

  std::array<std::uint8_t, 50> buf{};
  std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(buf)};
  std::array<RecvMeta, 1> metas{};
  auto empty = s->poll_recv([] {}, {}, metas);
  ASSERT_TRUE(empty.has_value());
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(empty->error().message(), "接收 buffer/meta 不能为空");
  EXPECT_FALSE(s->poll_recv([] {}, bufs, {}).value());

  auto got = s->poll_recv([] {}, bufs, metas);
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, 1u);
  EXPECT_EQ(metas[0].len, 10u);
  EXPECT_EQ(buf[0], 0x41);
  EXPECT_EQ(s->inbox_stats().oversized, 1u);
  auto none = s->try_recv(buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::WouldBlock);
}

TEST_F(DemuxTest, WaitReadableWakesOnArrival) {
  auto s = bind();
  auto waiter = spawn(rt.executor(), s->wait_readable());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  Peer peer;
  peer.send({0x40, 7}, loopback_of(s));
  auto r = rt.block_on(with_timeout(2s, waiter.join(), Error(ErrorKind::TimedOut, "not woken")));
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(DemuxTest, FullSendQueueGivesWouldBlockAndWakesWriterAfterSend) {
  auto s = bind();
  Peer sink;
  s->test_hooks().hold_send = true;
  std::size_t accepted = 0;
  Result<void> r;
  const Bytes one = {0x40};
  while ((r = s->try_send(one, sink.local()))) accepted++;
  EXPECT_GE(accepted, kSendQueueCapacity);
  EXPECT_EQ(r.error().kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(r.error().message(), "发送队列已满（背压）");
  EXPECT_EQ(s->send_capacity(), 0u);

  auto poller = s->make_send_poller();
  EXPECT_EQ(poller->describe(), "SendQueuePoller(cap=0)");
  std::atomic<int> woken{0};
  EXPECT_FALSE(poller->poll_writable([&] { woken++; }));
  s->test_hooks().hold_send = false;
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  EXPECT_TRUE(poller->poll_writable([] {}));
  EXPECT_EQ(s->destination_count(), 1u);
  // Everything queued is sent, in order.
  for (std::size_t i = 0; i < 64; ++i) ASSERT_TRUE(sink.recv());
  EXPECT_TRUE(rt.block_on(with_timeout(2s, s->wait_writable(), Error(ErrorKind::TimedOut, "no room"))));
}

// Room that comes after a poll has stored its waker and before it looks
// again: the poll answers ready and takes its waker back, or, when the send
// loop has already taken the waker to call it, answers pending; never both
// ready and woken (its caller would then run twice). Here the room comes as
// the waker the poll replaces is released, between the two looks.
TEST_F(DemuxTest, APollThatFindsRoomOnItsSecondLookIsNotWokenLater) {
  auto s = bind();
  Peer sink;
  s->test_hooks().hold_send = true;
  const Bytes one = {0x40};
  while (s->try_send(one, sink.local())) {
  }
  auto poller = s->make_send_poller();
  std::shared_ptr<void> make_room(nullptr, [&](void*) {
    s->test_hooks().hold_send = false;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (s->send_capacity() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  EXPECT_FALSE(poller->poll_writable([make_room] {}));
  make_room.reset();  // the stored waker holds the last copy
  std::atomic<int> woken{0};
  const bool ready = poller->poll_writable([&] { woken++; });
  // The send loop drains the queue, waking after every batch.
  ASSERT_TRUE(eventually([&] { return s->send_capacity() == kSendQueueCapacity; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), ready ? 0 : 1);
}

TEST_F(DemuxTest, Ipv4DestinationsGoOutMappedAndDestinationsDeduplicate) {
  auto s = bind();
  Peer v4(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(rt.block_on(s->send_to({0x40, 1, 2, 3}, v4.local())));
  auto got = v4.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (Bytes{0x40, 1, 2, 3}));
  EXPECT_EQ(got->second.port(), s->local_addr()->port());
  EXPECT_EQ(s->errors().send.load(), 0u);

  auto ip4 = udp::endpoint(asio::ip::make_address("192.0.2.1"), 3478);
  EXPECT_TRUE(s->add_destination(ip4));
  EXPECT_FALSE(s->add_destination(to_mapped_v6(ip4)));
  EXPECT_EQ(to_mapped_v6(ip4).address().to_string(), "::ffff:192.0.2.1");
  for (std::uint16_t p = 1; s->destination_count() < kMaxDestinations; ++p) {
    ASSERT_TRUE(s->add_destination(udp::endpoint(asio::ip::make_address("2001:db8::1"), p)));
  }
  // A full record takes a new address in place of the one used longest ago.
  EXPECT_TRUE(s->add_destination(udp::endpoint(asio::ip::make_address("2001:db8::2"), 1)));
  EXPECT_EQ(s->destination_count(), kMaxDestinations);
  EXPECT_FALSE(s->add_destination(udp::endpoint(asio::ip::make_address("2001:db8::2"), 1)));
  EXPECT_TRUE(s->add_destination(ip4));  // it was the oldest
}

TEST_F(DemuxTest, ADestinationCountsAsUsedOnlyWithinTheReusePeriod) {
  auto clock = std::make_shared<ManualClock>();
  DemuxTiming timing;
  timing.destination_reuse = std::chrono::milliseconds(200);
  timing.clock = clock;
  auto s = bind(timing);
  ASSERT_TRUE(s);
  const auto server = udp::endpoint(asio::ip::make_address("192.0.2.7"), 3478);
  EXPECT_TRUE(s->add_destination(server));
  EXPECT_FALSE(s->add_destination(server));
  // Traffic towards it keeps it used; once it has been quiet for the
  // period, a router's mapping towards it has lapsed and it is new again.
  clock->advance(std::chrono::milliseconds(120));
  EXPECT_FALSE(s->add_destination(server));
  clock->advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(s->add_destination(server));
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(s->add_destination(server));
  EXPECT_EQ(s->destination_count(), 1u);
}

// Runs of equal-sized datagrams to one peer go out batched; what arrives
// must still be each datagram, whole and in order, whatever their sizes.
TEST_F(DemuxTest, BatchedSendsArriveWholeAndInOrder) {
  auto s = bind();
  Peer sink;
  std::vector<Bytes> sent;
  // Few and small enough for the peer's default receive buffer.
  for (int i = 0; i < 90; ++i) {
    std::size_t len = i < 60 ? 600 : (i % 7 == 0 ? 0 : (i % 3 == 0 ? 100 : 40 + i));
    Bytes d(len, static_cast<std::uint8_t>(i));
    if (!d.empty()) d[0] = 0x40;
    sent.push_back(d);
  }
  s->test_hooks().hold_send = true;  // let the queue fill so the loop batches
  for (auto& d : sent) ASSERT_TRUE(s->try_send(d, sink.local()));
  s->test_hooks().hold_send = false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = sink.recv();
    ASSERT_TRUE(got) << "datagram " << i;
    EXPECT_EQ(got->first, sent[i]) << "datagram " << i;
  }
}

// Sending past the queue must never overtake datagrams still queued, and a
// direct batch (segmented where sizes allow) arrives whole and in order.
TEST_F(DemuxTest, DirectSendsQueueBehindWaitingDatagramsAndKeepOrder) {
  auto s = bind();
  Peer sink;
  auto spans_of = [](const std::vector<Bytes>& v) {
    std::vector<std::span<const std::uint8_t>> out;
    for (auto& b : v) out.emplace_back(b);
    return out;
  };
  std::vector<Bytes> queued, direct, later;
  for (std::uint8_t i = 0; i < 5; ++i) queued.push_back(Bytes{0x40, 1, i});
  for (std::uint8_t i = 0; i < 5; ++i) direct.push_back(Bytes{0x40, 2, i});
  // Equal sizes with a shorter last one: one segmented send.
  for (std::uint8_t i = 0; i < 41; ++i) later.push_back(Bytes(i == 40 ? 300 : 1000, i));
  for (auto& b : later) b[0] = 0x40;

  s->test_hooks().hold_send = true;
  for (auto& d : queued) ASSERT_TRUE(s->try_send(d, sink.local()));
  auto taken = s->send_now(spans_of(direct), sink.local());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, direct.size());
  s->test_hooks().hold_send = false;
  std::vector<Bytes> expected = queued;
  expected.insert(expected.end(), direct.begin(), direct.end());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = sink.recv();
    ASSERT_TRUE(got) << "datagram " << i;
    EXPECT_EQ(got->first, expected[i]) << "datagram " << i;
  }

  ASSERT_TRUE(eventually([&] { return s->send_capacity() == kSendQueueCapacity; }));
  taken = s->send_now(spans_of(later), sink.local());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, later.size());
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto got = sink.recv();
    ASSERT_TRUE(got) << "datagram " << i;
    EXPECT_EQ(got->first, later[i]) << "datagram " << i;
  }
  EXPECT_EQ(s->errors().send.load(), 0u);
}

TEST_F(DemuxTest, BatchTakeDrainsInOrderAndStoresTheWakerOnlyWhenEmpty) {
  auto s = bind();
  Peer peer;
  for (std::uint8_t i = 0; i < 3; ++i) peer.send(Bytes{0x40, i}, loopback_of(s));
  ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == 3; }));
  std::atomic<int> woken{0};
  Waker waker = [&] { woken++; };
  std::vector<PacketIn> got;
  EXPECT_EQ(s->take_batch(got, 2, waker), 2u);
  EXPECT_EQ(s->take_batch(got, 64, waker), 1u);
  ASSERT_EQ(got.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].data, (Bytes{0x40, i}));
    EXPECT_EQ(got[i].from.port(), peer.local().port());
  }
  peer.send(Bytes{0x40, 9}, loopback_of(s));
  ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == 1; }));
  EXPECT_EQ(woken.load(), 0);  // nothing was stored while datagrams were taken
  got.clear();
  EXPECT_EQ(s->take_batch(got, 64, waker), 1u);
  EXPECT_EQ(s->take_batch(got, 64, waker), 0u);
  peer.send(Bytes{0x40, 10}, loopback_of(s));
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
}

// A coalesced receive is split back into datagrams, each classified alone.
TEST_F(DemuxTest, CoalescedReceiveIsSplitBeforeSorting) {
  auto s = bind();
  auto stun = s->subscribe_stun();
  Peer peer;
  constexpr std::size_t kSeg = 100;
  Bytes wire;
  for (int i = 0; i < 11; ++i) {
    Bytes seg(i == 10 ? 50 : kSeg, static_cast<std::uint8_t>(i));
    seg[0] = 0x40;
    if (i == 3) seg = Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, seg.resize(kSeg, 3);
    wire.insert(wire.end(), seg.begin(), seg.end());
  }
  auto to = loopback_of(s);
  iovec iov{wire.data(), wire.size()};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(std::uint16_t))]{};
  msghdr msg{};
  msg.msg_name = to.data();
  msg.msg_namelen = to.size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::uint16_t seg = kSeg;
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  ASSERT_EQ(::sendmsg(peer.sock.native_handle(), &msg, 0), static_cast<ssize_t>(wire.size()));

  ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == 10; }));
  for (int i = 0; i < 11; ++i) {
    if (i == 3) continue;
    Bytes got = drain_one(s);
    ASSERT_EQ(got.size(), i == 10 ? 50u : kSeg) << i;
    EXPECT_EQ(got[1], i) << i;
  }
  auto st = rt.block_on(with_timeout(2s, stun.recv(), Error(ErrorKind::TimedOut, "no STUN datagram")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->data.size(), kSeg);
}

TEST_F(DemuxTest, FailuresAreCountedAndWarnedAtMostOncePerInterval) {
  auto s = bind();
  auto& hooks = s->test_hooks();
  hooks.fail_recv_errno = ECONNRESET;
  hooks.fail_recv_count = 10;
  Peer peer;
  peer.send({0x40, 9}, loopback_of(s));  // wakes the loop; delivered after the failures
  ASSERT_TRUE(eventually([&] { return s->inbox_stats().queued == 1; }));
  EXPECT_EQ(s->errors().receive.load(), 10u);
  EXPECT_EQ(hooks.recv_warnings.load(), 1u);

  hooks.fail_send_errno = ENETUNREACH;
  hooks.fail_send_count = 3;
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(s->try_send(Bytes{0x40, i}, peer.local()));
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (Bytes{0x40, 3}));  // the failed ones are not retried
  EXPECT_EQ(s->errors().send.load(), 3u);
  EXPECT_EQ(hooks.send_warnings.load(), 1u);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// On a real 1,500-byte link a datagram larger than the link (a path-size
// probe) is refused at once; it must take none of the ordinary datagrams
// sent with it, segmented or not, and the refusal is reported.
TEST_F(DemuxTest, ARefusedProbeOnARealLinkLosesNoOrdinaryDatagram) {
  std::string why;
  auto link = linkrill::testing::NetnsPair::make("dx", 1500, why);
  if (!link) GTEST_SKIP() << why;
  auto s = linkrill::testing::NetnsPair::inside(link->a(), [&] { return bind(); });
  ASSERT_TRUE(s);
  std::vector<std::size_t> refused;
  std::mutex mu;
  s->on_too_large([&](const SocketAddr&, std::size_t size) {
    std::lock_guard lk(mu);
    refused.push_back(size);
  });
  for (const char* ip : {"10.77.0.2", "fd77::2"}) {
    SCOPED_TRACE(ip);
    auto sink = linkrill::testing::NetnsPair::inside(link->b(), [&] {
      return std::make_unique<Peer>(udp::endpoint(asio::ip::make_address(ip), 0));
    });
    ASSERT_TRUE(sink);
    const std::size_t probe = asio::ip::make_address(ip).is_v4() ? 1473 : 1453;  // one byte over the link
    // The probe first and between equal ordinary datagrams, then a run of
    // equal ones: every shape a segmented send could take it in.
    const std::vector<std::size_t> sizes = {probe, 1200, 1200, probe, 1200, 1000, 1000, 1000};
    std::vector<Bytes> data;
    for (std::size_t i = 0; i < sizes.size(); ++i) data.emplace_back(sizes[i], static_cast<std::uint8_t>(0x40 + i));
    std::vector<std::span<const std::uint8_t>> spans(data.begin(), data.end());
    {
      std::lock_guard lk(mu);
      refused.clear();
    }
    auto taken = s->send_now(spans, sink->local());
    ASSERT_TRUE(taken);
    ASSERT_EQ(*taken, spans.size());
    Bytes end(10, 0x7f);
    std::span<const std::uint8_t> marker(end);
    ASSERT_TRUE(s->send_now({&marker, 1}, sink->local()));
    // The link keeps order: all that arrives is in before the marker.
    std::vector<std::size_t> got;
    for (;;) {
      auto d = sink->recv();
      ASSERT_TRUE(d) << "the marker did not arrive";
      if (d->first == end) break;
      got.push_back(d->first.size());
    }
    EXPECT_EQ(got, (std::vector<std::size_t>{1200, 1200, 1200, 1000, 1000, 1000}));
    std::lock_guard lk(mu);
    EXPECT_EQ(refused, (std::vector<std::size_t>{probe, probe}));
  }
}

TEST(DemuxLifetime, DroppingTheSocketStopsItsLoopsAndFreesThePort) {
  asio::io_context io;
  { udp::socket warm(io, udp::v6()); }  // the reactor's own descriptors exist from here on
  std::size_t fds_before = open_descriptors();
  auto s = bind_demux_socket(io.get_executor(), udp::endpoint(asio::ip::make_address("::"), 0));
  ASSERT_TRUE(s);
  auto port = (*s)->local_addr()->port();
  auto stun = (*s)->subscribe_stun();
  io.run_for(20ms);  // both loops are now waiting
  EXPECT_FALSE(io.stopped());
  s->reset();
  // run() returns only when no task is left.
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(open_descriptors(), fds_before);
  auto closed = stun.try_recv();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->error().kind(), ErrorKind::Closed);
  asio::io_context other;
  udp::socket again(other, udp::v6());
  std::error_code ec;
  again.bind(udp::endpoint(udp::v6(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace linkrill::demux
