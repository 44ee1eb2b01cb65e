// The probe window and the connection race over real sockets on loopback.
#include "net/punch/race.hpp"

#include <gtest/gtest.h>

#include "net/common/test_log.hpp"
#include "net/demux/demux.hpp"
#include "net/node/test_support.hpp"
#include "net/punch/test_support.hpp"
#include "net/proto/frame.hpp"

namespace linkrill::punch {
namespace {

using namespace std::chrono_literals;
using linkrill::testing::LogCapture;
using node::testing::loopback_addr;
using node::testing::make_node;
using node::testing::Runtime;
using node::testing::wait_closed;
using testing::Peer;
using testing::ProbeSink;
using udp = asio::ip::udp;

// The probe window logs its end line at debug level, so tests that look for that line, or for its
// absence, set this filter first.
void debug_logging() { log::set_log_filter(log::LogFilter{log::Level::debug, {}}); }

// The socket of a node the runtime watches, so its loops end before the
// runtime does.
struct NodeSocket {
  explicit NodeSocket(Runtime& rt) : node(make_node(rt)), socket(node->demux()) {}
  // The socket handle held here would by itself keep the socket alive, so it is given up together
  // with the node.
  void drop() {
    socket.reset();
    node.reset();
  }
  // Must stay declared before `socket`: members are initialised in declaration order, and the
  // socket is obtained from the node.
  std::shared_ptr<node::PeerNode> node;
  demux::DemuxSocketPtr socket;
};

TEST(ProbeWindow, EmptyListLastsItsWindowAndLogsZeroTargets) {
  Runtime rt;
  debug_logging();
  LogCapture logs;
  NodeSocket node(rt);
  auto& socket = node.socket;
  const auto start = std::chrono::steady_clock::now();
  // With no targets a round sends nothing but still sleeps its 10 ms, so the loop runs on until
  // the deadline. The deadline is computed after `start`, so the measured time cannot fall below
  // 200 ms.
  rt.run(probe_window({}, socket, ProbeTiming{10ms, 200ms}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(logs.text().find("探测窗口结束（0 个目标）"), std::string::npos) << logs.text();
}

TEST(ProbeWindow, SendsTheSamePayloadToIPv4TargetsAndRecordsThemMapped) {
  Runtime rt;
  NodeSocket node(rt);
  auto& socket = node.socket;
  ProbeSink v4(rt, "127.0.0.1");
  ProbeSink v6(rt, "::1");
  // Rounds start at about 0, 20, ... 180 ms, so some ten probes reach each sink. The bounds of 5
  // and 11 leave room for slow timers.
  rt.run(probe_window({v4.addr(), v6.addr()}, socket, ProbeTiming{20ms, 200ms}));
  // Draining does not wait, so datagrams still on their way get time to arrive first.
  rt.run(quic::testing::sleep(50ms));
  for (auto* sink : {&v4, &v6}) {
    auto got = sink->drain();
    ASSERT_GE(got.size(), 5u);
    EXPECT_LE(got.size(), 11u);
    for (const auto& d : got) {
      EXPECT_EQ(d.size(), kProbeBytes);
      // The payload is drawn once per window, not per round or target, so the datagrams of a sink
      // are all equal.
      EXPECT_EQ(d, got.front());
    }
  }
  // Every round adds both targets again, and the count stays at two because repeats are not
  // recorded twice.
  EXPECT_EQ(socket->destination_count(), 2u);
  EXPECT_FALSE(socket->add_destination(demux::to_mapped_v6(v4.addr())));
}

TEST(ProbeWindow, AbortStopsProbesWithoutTheEndLine) {
  Runtime rt;
  debug_logging();
  LogCapture logs;
  NodeSocket node(rt);
  auto& socket = node.socket;
  ProbeSink sink(rt, "::1");
  // The 5 s window is far longer than the test, so only the abort can end the probes.
  auto task = spawn(rt.executor(), probe_window({sink.addr()}, socket, ProbeTiming{30ms, 5s}));
  rt.run(quic::testing::sleep(100ms));
  task.abort();
  rt.run(task.join());
  rt.run(quic::testing::sleep(50ms));
  // This drain proves that probes were flowing and also empties the sink. The next wait of 150 ms
  // spans five intervals, so silence after it means that sending has stopped.
  EXPECT_FALSE(sink.drain().empty());
  rt.run(quic::testing::sleep(150ms));
  EXPECT_TRUE(sink.drain().empty());
  EXPECT_EQ(logs.text().find("探测窗口结束"), std::string::npos);
}

TEST(ProbeWindow, AGoneSocketDropsProbesAndTheWindowStillEnds) {
  Runtime rt;
  debug_logging();
  LogCapture logs;
  NodeSocket node(rt);
  ProbeSink sink(rt, "::1");
  // The coroutine takes its own shared pointer and trades it for a weak one when it starts
  // running; the sleep below gives it time to do so.
  auto task = spawn(rt.executor(), probe_window({sink.addr()}, node.socket, ProbeTiming{10ms, 300ms}));
  std::weak_ptr<demux::DemuxSocket> weak = node.socket;
  node.drop();  // the window does not keep the socket
  rt.run(quic::testing::sleep(100ms));
  EXPECT_TRUE(weak.expired());
  // Discards probes sent before the socket went, so that the later drain sees only what came
  // afterwards.
  sink.drain();
  EXPECT_TRUE(rt.run(task.join()));
  EXPECT_TRUE(sink.drain().empty());
  EXPECT_NE(logs.text().find("探测窗口结束（1 个目标）"), std::string::npos);
}

// `conn` must be the accepting end, so that "by peer" means the racing node closed it. A failed
// assertion here leaves only this helper, and the calling test goes on.
void expect_closed_by_peer(Runtime& rt, const ConnectionPtr& conn, std::string_view reason) {
  ASSERT_TRUE(conn) << "the peer saw no connection";
  auto info = wait_closed(rt, conn, 5s);
  ASSERT_TRUE(info) << "still open";
  EXPECT_TRUE(info->by_peer);
  EXPECT_EQ(info->code, kPunchCloseCode);
  EXPECT_EQ(info->reason, reason);
}

struct RaceFixture : ::testing::Test {
  Runtime rt;
  std::shared_ptr<node::PeerNode> self = make_node(rt);
  transport::NodeIdentity peer_id = *transport::generate_identity();
  // Abandoned attempts linger in the endpoint until their own time-out; the
  // node's socket must be gone before the runtime is.
  void TearDown() override {
    // A weak pointer watches the socket without prolonging its life. The wait below is capped at
    // 15 s so that a leaked reference cannot hang the run.
    std::weak_ptr<demux::DemuxSocket> socket = self->demux();
    self.reset();
    const auto start = std::chrono::steady_clock::now();
    while (!socket.expired() && std::chrono::steady_clock::now() - start < 15s) std::this_thread::sleep_for(20ms);
  }
  // No probe watch is passed, so attempts start purely by their stagger. Those still running on
  // return stay in the fixture's set.
  Result<ConnectionPtr> race(std::vector<SocketAddr> targets, std::string expected, RaceTiming timing = {}) {
    return rt.run(race_connections(std::move(targets), std::move(expected), self->endpoint(), attempts, timing));
  }
  // The attempts of the races, kept as a punch keeps them while it runs.
  TaskSet<void> attempts{rt.executor()};
};

TEST_F(RaceFixture, TheFirstProvenConnectionWinsWhateverItsStartAndTheOthersLose) {
  // The attempts start at 0, 150 and 300 ms. The first peer waits 1 s before answering, so the
  // second one wins although it was dialled later.
  Peer slow(rt, peer_id, 1s), second(rt, peer_id), third(rt, peer_id);
  auto won = race({slow.addr(), second.addr(), third.addr()}, peer_id.fingerprint);
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ((*won)->remote_address(), second.addr());
  // The winner is handed over while the slow attempt is still in its
  // handshake; that attempt ends later and closes its connection as a loser.
  EXPECT_TRUE(slow.accepted->with([](auto& v) { return v.empty(); })) << "the slow peer had already answered";
  EXPECT_FALSE((*won)->is_closed());
  // `first()` polls 100 times at 20 ms, about 2 s, which outlasts the slow peer's delay of 1 s.
  expect_closed_by_peer(rt, slow.first(), kRaceLoser);
  expect_closed_by_peer(rt, third.first(), kRaceLoser);
}

TEST_F(RaceFixture, AttemptsStillRunningEndWithThePunchThatOwnsThem) {
  Peer slow(rt, peer_id, 1s), quick(rt, peer_id);
  {
    // Destroying this set at the end of the block is what ends the slow attempt.
    TaskSet<void> owned(rt.executor());
    auto won = rt.run(race_connections({slow.addr(), quick.addr()}, peer_id.fingerprint, self->endpoint(), owned));
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ((*won)->remote_address(), quick.addr());
    EXPECT_EQ(owned.live(), 1u);  // the slow attempt is still in its handshake
  }
  // The punch is over (or cancelled): its attempt went with it, so the slow
  // peer's late answer finds no one to finish the handshake with.
  rt.run(quic::testing::sleep(2500ms));
  // `Peer` stores a connection only once its accept succeeds, so an empty list after 2.5 s, well
  // past the 1 s delay, shows that the handshake never completed.
  EXPECT_TRUE(slow.accepted->with([](auto& v) { return v.empty(); }));
}

// The third target would be dialled only after a minute; a probe from it
// shows the peer's packets already come through from there, so it is
// dialled at once.
TEST_F(RaceFixture, ATargetWhoseProbeCameIsDialledWithoutWaitingItsTurn) {
  ProbeSink silent(rt, "::1"), also_silent(rt, "::1");
  Peer far(rt, peer_id);
  // The watch is taken before the probe is sent, so that the probe cannot be missed.
  auto heard = self->demux()->watch_probes();
  // With a stagger of 30 s, the target at index 2 has its turn after 60 s. The 10 s limit below
  // therefore passes only if the probe brings the dial forward.
  auto racing = spawn(rt.executor(), race_connections({silent.addr(), also_silent.addr(), far.addr()},
                                                      peer_id.fingerprint, self->endpoint(), attempts,
                                                      RaceTiming{30s, 2s}, heard));
  std::vector<std::uint8_t> probe(kProbeBytes, 7);
  // Sent from the far node's own socket, because the probe must come from the very address the
  // race is waiting to dial.
  ASSERT_TRUE(rt.run(far.node->demux()->send_to(probe, loopback_addr(*self))));
  auto won = rt.run(with_timeout(10s, racing.join(), Error(ErrorKind::TimedOut, "still waiting its turn")));
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ((*won)->remote_address(), far.addr());
  rt.run(attempts.shutdown());  // the silent ones still wait their turn
}

TEST_F(RaceFixture, AnotherCertificateNeverWins) {
  Peer impostor(rt, *transport::generate_identity());
  auto won = race({impostor.addr()}, peer_id.fingerprint);
  ASSERT_FALSE(won);
  // A mismatch hands nothing to the race, so it ends like an unreachable candidate: the attempts
  // run out without a winner.
  EXPECT_EQ(won.error().message(), "全部 1 个候选拨号失败");
  expect_closed_by_peer(rt, impostor.first(), kRaceLoser);
}

TEST_F(RaceFixture, TheExpectedFingerprintIsTrimmed) {
  Peer peer(rt, peer_id);
  auto won = race({peer.addr()}, " " + peer_id.fingerprint + "\n");
  ASSERT_TRUE(won) << won.error().message();
}

TEST_F(RaceFixture, OfTwoSimultaneousWinnersOneIsClosedAsLoser) {
  Peer a(rt, peer_id), b(rt, peer_id);
  // A stagger of zero makes both turns zero, so either peer may win and the loser is worked out
  // from the result. It may be closed by the race, if already queued, or by its own attempt, if it
  // finds the channel closed; the reason is the same.
  auto won = race({a.addr(), b.addr()}, peer_id.fingerprint, RaceTiming{0ms, 3s});
  ASSERT_TRUE(won) << won.error().message();
  const bool a_won = (*won)->remote_address() == a.addr();
  Peer& loser = a_won ? b : a;
  Peer& winner = a_won ? a : b;
  expect_closed_by_peer(rt, loser.first(), kRaceLoser);
  EXPECT_FALSE(winner.first()->is_closed());
}

TEST_F(RaceFixture, ATargetThatNeverAnswersIsCutAtTheHandshakeLimit) {
  ProbeSink silent(rt, "::1");
  const auto start = std::chrono::steady_clock::now();
  // Index 0 has no turn to wait for, so the 300 ms handshake limit alone decides how long this
  // race lasts.
  auto won = race({silent.addr()}, peer_id.fingerprint, RaceTiming{150ms, 300ms});
  ASSERT_FALSE(won);
  EXPECT_EQ(won.error().message(), "全部 1 个候选拨号失败");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The previous race has used up its only attempt, so the shared set is empty and a race without
  // targets fails at once.
  auto empty = race({}, peer_id.fingerprint);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "全部 0 个候选拨号失败");
}

// The peer's side of a nomination: read the frame, then answer or not.
Task<void> answer_nomination(ConnectionPtr conn, std::optional<bool> answer) {
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  auto frame = co_await proto::read_frame_within(*stream->recv, 5s);
  if (!frame) co_return;
  // Holding the stream open in silence for longer than the nominator's 300 ms makes its time limit
  // expire, instead of the stream ending early.
  if (!answer) {
    co_await sleep_for(5s);
    co_return;
  }
  auto bytes = proto::encode_to_vec(*answer);
  co_await proto::write_frame_timed(*stream->send, *bytes, 5s);
  // Keeps the stream alive while the answer travels; returning at once would destroy it.
  co_await sleep_for(1s);
}

TEST_F(RaceFixture, NominationAcceptedRefusedOrUnanswered) {
  struct Case {
    std::optional<bool> answer;
    const char* error;  // nullptr: nominated
  } cases[] = {{true, nullptr}, {false, "nomination被拒绝"}, {std::nullopt, "deadline has elapsed"}};
  for (const auto& c : cases) {
    // Each case needs a new peer and connection, since a failed nomination closes the one it used.
    Peer peer(rt, peer_id);
    auto won = race({peer.addr()}, peer_id.fingerprint);
    ASSERT_TRUE(won) << won.error().message();
    ScopedTask<void> answering(spawn(rt.executor(), answer_nomination(peer.first(), c.answer)));
    NominationTarget target{peer_id.fingerprint, {1}, 3, 1, 1};
    auto done = rt.run(nominate_winner(*won, self->identity(), target, NominationTiming{300ms, {}}));
    if (!c.error) {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_FALSE((*won)->is_closed());
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    expect_closed_by_peer(rt, peer.first(), kNominationFailed);
  }
}

TEST_F(RaceFixture, ANominationThePeerHoldsATicketForIsTaken) {
  Peer peer(rt, peer_id);
  auto won = race({peer.addr()}, peer_id.fingerprint);
  ASSERT_TRUE(won);
  auto tickets = std::make_shared<puncher::NominationTicketTable>();
  const std::array<std::uint8_t, 16> session{7};
  auto ticket = puncher::issue_nomination_ticket(tickets, self->identity().fingerprint, session, 2, 9, 1,
                                                 node::unix_now_ms());
  ASSERT_TRUE(ticket);
  // The lambda captures nothing: it is a temporary, gone before the coroutine finishes, whereas
  // parameters passed by value live in the coroutine's frame.
  auto exchange = spawn(rt.executor(), [](ConnectionPtr c, std::string me, std::string own,
                                          std::shared_ptr<puncher::NominationTicketTable> t) -> Task<Result<std::string>> {
    co_return co_await puncher::exchange_nomination(*c, me, own, *t);
  }(peer.first(), self->identity().fingerprint, peer_id.fingerprint, tickets));
  // The epoch, 9, comes before the round, 2, here, while the ticket call above takes them the
  // other way round. Swapping them would name a different nomination.
  NominationTarget target{peer_id.fingerprint, session, 9, 2, 1};
  auto done = rt.run(nominate_winner(*won, self->identity(), target));
  EXPECT_TRUE(done) << done.error().message();
  auto key = rt.run(exchange.join());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, ticket->key());
  // The exchange uses the ticket up, so its key is gone from the table afterwards.
  EXPECT_FALSE(tickets->contains(*key));
}

}  // namespace
}  // namespace linkrill::punch
