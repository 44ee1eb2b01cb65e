#include "net/listener/listener.hpp"

#include <atomic>

#include "net/common/test_log.hpp"
#include "net/dispatch/test_support.hpp"

namespace linkrill::listener {
namespace {

using namespace dispatch::testing;
using punch_session::PunchRequest;
using punch_session::PunchSessionKey;

// Counts the punch work that started and ended; a request whose session id
// starts with 0xEE fails at once, one starting with 0xDD succeeds after a
// moment, every other one waits until it is dropped.
struct StandIn {
  // Started minus ended is the number of punch works running now.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

Task<Result<void>> stand_in_work(std::shared_ptr<StandIn> s, node::PunchTaskInputs in) {
  ++s->started;
  struct Ended {
    StandIn& s;
    // A destructor does the counting so that work dropped by an abort or a time-out counts as
    // ended, just like work that returns.
    ~Ended() { ++s.ended; }
  } ended{*s};
  if (in.request.key.session_id[0] == 0xEE) co_return fail(ErrorKind::Other, "boom");
  if (in.request.key.session_id[0] == 0xDD) {
    LR_CO_TRY(co_await sleep_for(std::chrono::milliseconds(20)));
    co_return Result<void>{};
  }
  // Far longer than any limit used here, so such work ends only by being dropped.
  LR_CO_TRY(co_await sleep_for(std::chrono::hours(1)));
  co_return Result<void>{};
}

node::PunchHandler stand_in(std::shared_ptr<StandIn> s) {
  // The lambda is no coroutine itself; it passes the counter by value into one. The running work
  // therefore holds its own reference and does not depend on the handler staying alive.
  return [s](node::PunchTaskInputs in) { return stand_in_work(s, std::move(in)); };
}

class ListenerTest : public DispatchTest {
 protected:
  std::shared_ptr<StandIn> work = std::make_shared<StandIn>();

  static ListenerOptions options() {
    ListenerOptions o;
    o.link = quick_policy();
    return o;
  }
  TaskHandle<void> start(const signaling::SignalingLink& link, ListenerOptions o = options()) {
    return spawn(node->executor(), signaling_listener(node, link, stand_in(work), std::move(o)));
  }
  // Blocks until the listener ends, so it suits only cases where the listener must fail at once.
  std::string listen_once(const signaling::SignalingLink& link) {
    auto e = rt.run(signaling_listener(node, link, stand_in(work), options()));
    return e ? "succeeded" : e.error().message();
  }
  // True only when the link has an entry whose queue is out with a listener; a link without an
  // entry gives false.
  bool requests_taken(std::uint64_t id) {
    return node->signaling_links()->with([&](node::LinkTable& t) { return t.contains(id) && !t.at(id).requests; });
  }
  std::size_t sessions() const { return node->punch_sessions()->size(); }
  // A link with its dispatcher, a handle of its request queue, and a
  // listener that has taken the queue up.
  struct Listening {
    signaling::QuicLink link;
    std::uint64_t id = 0;
    // A placeholder, replaced by a handle of the link's own queue in listening().
    punch_session::PunchRequestQueue requests{1};
    TaskHandle<void> listener;
  };
  // The queue handle is fetched before the listener starts, because the listener moves the queue
  // out of the link's entry. Checks are EXPECT, since the fatal kind cannot be used in a function
  // that returns a value.
  Listening listening(ListenerOptions o = options()) {
    Listening l;
    l.link = link_of(*node);
    auto d = ensure(l.link);
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return l;
    l.id = d->link_id;
    l.requests = requests_of(l.id);
    l.listener = start(l.link, std::move(o));
    EXPECT_TRUE(eventually([&] { return requests_taken(l.id); }));
    return l;
  }
  // Requests of sixteen peers in turn, each within its share.
  static PunchRequest request(std::uint64_t link_id, std::uint8_t n) {
    // Only the last character varies, by n modulo 16: requests 1 and 17 share the peer ending in
    // '1', while 2 belongs to another. The session id begins with n, so the keys differ all the
    // same.
    std::string peer(64, 'a');
    peer.back() = "0123456789abcdef"[n % 16];
    return PunchRequest{PunchSessionKey{std::move(peer), link_id, SessionId{n}, 1, 1}, {}};
  }
  // Request n of one peer only.
  static PunchRequest of_one_peer(std::uint64_t link_id, std::uint8_t n) {
    auto r = request(link_id, n);
    // Differs from each peer of request(), whose names begin with 'a'.
    r.key.peer = std::string(64, 'e');
    return r;
  }
};

TEST_F(ListenerTest, ASecondListenerIsRefusedWhileTheFirstRunsAndTakesOverOnceItIsDropped) {
  auto link = link_of(*node);
  const std::uint64_t id = punch_session::signal_link_id(link);
  auto first = start(link);
  // No dispatcher was set up beforehand: the listener has to create it as well as take the queue.
  ASSERT_TRUE(eventually([&] { return requests_taken(id); }));
  EXPECT_EQ(listen_once(link), kTextAlreadyListening);

  first.abort();
  ASSERT_TRUE(eventually([&] { return first.is_finished(); }));
  // Checked without polling: the queue is given back while the listener is being destroyed, so a
  // finished listener must already have returned it.
  ASSERT_FALSE(requests_taken(id));
  // A request queued while nobody listens waits for the next listener.
  auto requests = requests_of(id);
  ASSERT_EQ(requests.try_send(request(id, 1)), Offer::Ok);
  auto second = start(link);
  ASSERT_TRUE(eventually([&] { return requests_taken(id) && work->started == 1; }));
  EXPECT_EQ(listen_once(link), kTextAlreadyListening);
  second.abort();
}

TEST_F(ListenerTest, TheDispatcherEndingEndsTheListenerAndItsPunchTasks) {
  auto l = listening();
  auto& [link, id, requests, listener] = l;
  ASSERT_EQ(requests.try_send(request(id, 1)), Offer::Ok);
  ASSERT_TRUE(eventually([&] { return work->started == 1; }));
  EXPECT_EQ(sessions(), 1u);

  // Closing the connection ends the dispatcher, which closes the queue; the listener sees that in
  // its wait and fails, taking its punch tasks along.
  link.connection->close(0, "signal closed");
  ASSERT_TRUE(eventually([&] { return listener.is_finished(); }));
  auto ended = rt.run(listener.join());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kTextDispatcherEnded);
  ASSERT_TRUE(eventually([&] { return work->ended == 1; }));
  EXPECT_EQ(sessions(), 0u);
  EXPECT_FALSE(node->signaling_links()->with([&](node::LinkTable& t) { return t.contains(id); }));
}

TEST_F(ListenerTest, ARequestBeyondThirtyTwoPunchTasksIsDropped) {
  auto l = listening();
  auto& [link, id, requests, listener] = l;
  // Two requests for each of the sixteen peers, so the total is reached while every peer stays
  // below its share of four.
  for (std::uint8_t n = 1; n <= 32; ++n) ASSERT_EQ(requests.try_send(request(id, n)), Offer::Ok);
  ASSERT_TRUE(eventually([&] { return work->started == 32; }));

  // Request 33 is the third of the peer ending in '1', still within its share, so only the total
  // limit can turn it away.
  ASSERT_EQ(requests.try_send(request(id, 33)), Offer::Ok);
  // An empty queue shows that the listener has taken the request; the sleep then gives work
  // admitted by mistake time to start and be counted.
  ASSERT_TRUE(eventually([&] { return requests.size() == 0; }));
  rt.run(quic::testing::sleep(200ms));
  EXPECT_EQ(work->started, 32);
  EXPECT_EQ(sessions(), 32u);
  EXPECT_FALSE(node->punch_sessions()->contains(request(id, 33).key));
  listener.abort();
  ASSERT_TRUE(eventually([&] { return work->ended == 32; }));
}

TEST_F(ListenerTest, OnePeersBurstOfOffersTakesOnlyItsShare) {
  linkrill::testing::LogCapture log;
  auto l = listening();
  auto& [link, id, requests, listener] = l;
  // Thirty offers of one peer: it holds its share of punch tasks at most,
  // each further offer ending its oldest, with a line that says why.
  auto of_one_peer = [&](std::uint8_t n) { return ListenerTest::of_one_peer(id, n); };
  // The first four fill the share and each of the other 26 ends the oldest, so 30 start, 26 end
  // and rounds 27 to 30 remain.
  for (std::uint8_t n = 1; n <= 30; ++n) ASSERT_EQ(requests.try_send(of_one_peer(n)), Offer::Ok);
  ASSERT_TRUE(eventually([&] { return requests.size() == 0 && work->started == 30; }));
  rt.run(quic::testing::sleep(200ms));
  EXPECT_EQ(work->started - work->ended, static_cast<int>(kMaxPunchTasksPerPeer));
  EXPECT_EQ(sessions(), kMaxPunchTasksPerPeer);
  for (std::uint8_t n = 27; n <= 30; ++n) EXPECT_TRUE(node->punch_sessions()->contains(of_one_peer(n).key)) << int(n);
  EXPECT_NE(log.text().find(kTextPeerPunchLimit), std::string::npos) << log.text();
  // Other peers are still served.
  for (std::uint8_t n = 1; n <= 8; ++n) ASSERT_EQ(requests.try_send(request(id, n)), Offer::Ok);
  // Eight different peers with one request each: with the four still running that makes 12 tasks,
  // well under the total of 32.
  EXPECT_TRUE(eventually([&] { return work->started == 30 + 8; }));
  EXPECT_EQ(sessions(), kMaxPunchTasksPerPeer + 8);
  listener.abort();
  ASSERT_TRUE(eventually([&] { return work->ended == work->started; }));
}

// A manager that reconnects leaves its earlier rounds waiting here; its new
// round is served at once, in place of the oldest of them.
TEST_F(ListenerTest, APeersNewRoundIsNotRefusedForTheRoundsItLeftBehind) {
  auto l = listening();
  auto& [link, id, requests, listener] = l;
  auto round_of = [&](std::uint8_t n) { return of_one_peer(id, n); };
  for (std::uint8_t n = 1; n <= kMaxPunchTasksPerPeer; ++n) ASSERT_EQ(requests.try_send(round_of(n)), Offer::Ok);
  ASSERT_TRUE(eventually([&] { return work->started == static_cast<int>(kMaxPunchTasksPerPeer); }));
  // The fifth round of a peer whose share is four, so round 1, the oldest, has to give way.
  ASSERT_EQ(requests.try_send(round_of(9)), Offer::Ok);

  ASSERT_TRUE(eventually([&] { return node->punch_sessions()->contains(round_of(9).key); }));
  // The session is registered before its task first runs.
  EXPECT_TRUE(eventually([&] { return work->started == static_cast<int>(kMaxPunchTasksPerPeer) + 1; }));
  EXPECT_TRUE(eventually([&] { return work->ended == 1; }));
  EXPECT_FALSE(node->punch_sessions()->contains(round_of(1).key));
  // Still four: the new session took the place of the one that ended.
  EXPECT_EQ(sessions(), kMaxPunchTasksPerPeer);
  listener.abort();
  ASSERT_TRUE(eventually([&] { return work->ended == work->started; }));
}

TEST_F(ListenerTest, PunchTasksThatEndedWhileTheQueueWasQuietDoNotCountAgainstTheLimit) {
  auto o = options();
  // With room for a single task, a finished one that still counted would block the second request.
  o.max_punch_tasks = 1;
  auto l = listening(o);
  auto& [link, id, requests, listener] = l;
  auto quick = [&](std::uint8_t n) {
    auto r = request(id, 0xDD);
    // The second byte keeps the two session keys apart, as the first is taken by the 0xDD that
    // makes the work succeed quickly.
    r.key.session_id[1] = n;
    return r;
  };
  ASSERT_EQ(requests.try_send(quick(1)), Offer::Ok);
  ASSERT_TRUE(eventually([&] { return work->ended == 1; }));
  // The counter rises inside the work, slightly before the task around it has finished, so the set
  // gets a moment to let it go.
  rt.run(quic::testing::sleep(50ms));

  ASSERT_EQ(requests.try_send(quick(2)), Offer::Ok);
  EXPECT_TRUE(eventually([&] { return work->ended == 2; }, 2s));
  EXPECT_EQ(work->started, 2);
  listener.abort();
}

TEST_F(ListenerTest, PunchWorkIsCutOffAtItsLimitAndFailuresAreLogged) {
  linkrill::testing::LogCapture log;
  auto o = options();
  o.punch_limit = 100ms;
  auto l = listening(o);
  auto& [link, id, requests, listener] = l;
  // This one waits until the 100 ms limit drops it, while the 0xEE request fails by itself at
  // once; both paths must end the work and free its session.
  ASSERT_EQ(requests.try_send(request(id, 1)), Offer::Ok);
  ASSERT_EQ(requests.try_send(request(id, 0xEE)), Offer::Ok);

  ASSERT_TRUE(eventually([&] { return work->ended == 2; }));
  EXPECT_EQ(sessions(), 0u);
  // Polled because the warning is written only after the race has dropped the work, which is later
  // than the counter's change.
  ASSERT_TRUE(eventually([&] { return log.text().find("打洞处理超时: deadline has elapsed") != std::string::npos; }))
      << log.text();
  EXPECT_NE(log.text().find("处理打洞失败: boom"), std::string::npos) << log.text();
  // A failed or timed-out request ends only its own task; the listener goes on serving.
  EXPECT_FALSE(listener.is_finished());
  listener.abort();
}

}  // namespace
}  // namespace linkrill::listener
