#include "net/common/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "net/common/async.hpp"
#include "net/common/test_wait.hpp"

namespace linkrill {
namespace {

using namespace std::chrono_literals;

// Jobs that hang until the test lets them go, as calls into a file system
// that stopped answering do; the gate opens itself at the end of a test.
class Gate {
 public:
  ~Gate() { open(); }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

template <class F>
bool eventually(F cond) {
  return testing::eventually(20s, cond);
}

// What became of the jobs a test handed over.
struct Seen {
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::vector<Error> dropped;
  std::vector<Error> drops() {
    std::lock_guard g(mutex);
    return dropped;
  }
};

Result<Lane::Id> hand(Lane& lane, const LaneJob& job, Seen& seen, Gate* gate = nullptr) {
  return lane.submit(
      job,
      [&seen, gate](std::stop_token) {
        if (gate) gate->wait();
        ++seen.ran;
      },
      [&seen](Error why) {
        std::lock_guard g(seen.mutex);
        seen.dropped.push_back(std::move(why));
      });
}

LaneLimits small(std::size_t threads = 4) {
  LaneLimits l;
  l.threads = threads;
  l.max_threads = 4 * threads;
  l.peer_running = l.path_running = std::max<std::size_t>(1, threads / 2);
  l.idle_linger = 20ms;
  return l;
}

// With a peer's hung jobs holding its share of the threads (two of four, on
// one path), which later jobs still start.
TEST(Lane, HungJobsHoldOnlyTheirPeersAndTheirPathsShare) {
  struct Case {
    const char* what;
    LaneJob probe;
    bool starts;
  };
  const Case cases[] = {
      {"another peer, another path", {"b", "docs/ok"}, true},
      {"another peer, no path", {"b", ""}, true},
      {"the same peer, another path", {"a", "docs/ok"}, false},
      {"another peer, the hung path", {"b", "docs/hung"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    Seen hung, probe, after;
    Lane lane(small());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(hand(lane, {"a", "docs/hung"}, hung, &gate));
    ASSERT_TRUE(eventually([&] { return lane.stats().running == 2; }));
    ASSERT_TRUE(hand(lane, c.probe, probe));
    if (c.starts) {
      EXPECT_TRUE(eventually([&] { return probe.ran == 1; }));
    } else {
      // A job that may start runs to its end on a free thread, and the probe
      // still waits behind the hung ones.
      ASSERT_TRUE(hand(lane, {"c", "docs/other"}, after));
      EXPECT_TRUE(eventually([&] { return after.ran == 1; }));
      EXPECT_EQ(probe.ran, 0);
    }
    EXPECT_TRUE(eventually([&] { return lane.stats().running == 2; }));
    EXPECT_EQ(hung.ran, 0);
    gate.open();
    EXPECT_TRUE(eventually([&] { return hung.ran == 6 && probe.ran == 1; }));
  }
}

// Handing over never waits: a job past one of the bounds is refused at once
// with its text, while the others' jobs and the later jobs of work already
// let in are still taken.
TEST(Lane, JobsPastABoundAreRefusedAtOnce) {
  struct Case {
    const char* what;
    LaneLimits limits;
    std::vector<LaneJob> taken;
    LaneJob refused;
    std::string_view text;
    LaneJob still_taken;
  };
  LaneLimits peer = small(), path = small(), peer_path = small(), all = small();
  peer.peer_jobs = 3;
  path.path_jobs = 3;
  peer_path.peer_path_jobs = 2;
  all.jobs = 3;
  const LaneTexts t;
  const Case cases[] = {
      {"the peer's jobs", peer, {{"a", "x"}, {"a", "y"}, {"a", ""}}, {"a", "z"}, t.peer_full, {"b", "x"}},
      {"the path's jobs", path, {{"a", "x"}, {"b", "x"}, {"c", "x"}}, {"d", "x"}, t.path_full, {"d", "y"}},
      {"the peer's jobs on a path", peer_path, {{"a", "x"}, {"a", "x"}}, {"a", "x"}, t.path_full, {"a", "y"}},
      {"all jobs", all, {{"a", "x"}, {"b", "y"}, {"c", "z"}}, {"d", "w"}, t.lane_full, LaneJob{"a", "x"}.later()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    Seen seen;
    Lane lane(c.limits);
    for (const LaneJob& j : c.taken) ASSERT_TRUE(hand(lane, j, seen, &gate));
    auto refused = hand(lane, c.refused, seen, &gate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(refused.error().text(), c.text);
    EXPECT_TRUE(hand(lane, c.refused.cleanup(), seen, &gate));
    EXPECT_TRUE(hand(lane, c.still_taken, seen, &gate));
    gate.open();
    EXPECT_TRUE(eventually([&] { return seen.ran == static_cast<int>(c.taken.size()) + 2; }));
    EXPECT_TRUE(seen.drops().empty());
  }
}

// Jobs running past their deadline are stuck: fresh threads take their
// place up to the hard cap, the others' jobs go on meanwhile, a lane whose
// every thread is stuck refuses at once, and once the calls return the lane
// is back to its base of threads by itself.
TEST(Lane, StuckJobsAreReplacedUpToTheCapAndTheLaneRecovers) {
  LaneLimits l = small(2);  // one thread a peer, two ready
  l.max_threads = 4;
  l.deadline = 50ms;
  Lane lane(l);
  Gate gate;
  Seen stuck, other;
  for (const char* peer : {"a", "b"}) ASSERT_TRUE(hand(lane, {peer, peer}, stuck, &gate));
  ASSERT_TRUE(eventually([&] {
    auto s = lane.stats();
    return s.stuck == 2 && s.threads == 4;
  }));
  ASSERT_TRUE(hand(lane, {"c", "c"}, other));
  EXPECT_TRUE(eventually([&] { return other.ran == 1; }));

  for (const char* peer : {"c", "d"}) ASSERT_TRUE(hand(lane, {peer, peer}, stuck, &gate));
  ASSERT_TRUE(eventually([&] { return lane.stats().stuck == 4; }));
  auto jammed = hand(lane, {"e", "e"}, other);
  ASSERT_FALSE(jammed);
  EXPECT_EQ(jammed.error().text(), LaneTexts().jammed);
  EXPECT_EQ(lane.stats().threads, 4u);

  gate.open();
  EXPECT_TRUE(eventually([&] {
    auto s = lane.stats();
    return stuck.ran == 4 && s.threads == 2 && s.stuck == 0;
  }));
  ASSERT_TRUE(hand(lane, {"e", "e"}, other));
  EXPECT_TRUE(eventually([&] { return other.ran == 2; }));
}

// A job that waits past its deadline is dropped with a time-out, unless it
// is clean-up, which waits for as long as it must.
TEST(Lane, WaitingPastTheDeadlineDropsAllButCleanUp) {
  LaneLimits l = small(2);
  l.deadline = 50ms;
  Lane lane(l);
  Gate gate;
  Seen hung, late, cleanup;
  ASSERT_TRUE(hand(lane, {"a", "x"}, hung, &gate));
  ASSERT_TRUE(hand(lane, {"a", "y"}, late));
  ASSERT_TRUE(hand(lane, LaneJob{"a", "y"}.cleanup(), cleanup));
  ASSERT_TRUE(eventually([&] { return late.drops().size() == 1; }));
  EXPECT_EQ(late.drops()[0].kind(), ErrorKind::TimedOut);
  EXPECT_EQ(late.drops()[0].text(), LaneTexts().expired);
  EXPECT_EQ(lane.stats().waiting, 1u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return cleanup.ran == 1; }));
  EXPECT_EQ(late.ran, 0);
  EXPECT_TRUE(cleanup.drops().empty());
}

// From a task: the job's value, a refusal as an error, and a caller that
// stops waiting takes its waiting job out of the lane.
TEST(Lane, TasksGetTheValueTheRefusalOrWithdrawTheirJob) {
  Runtime rt(1);
  LaneLimits l = small(2);
  l.peer_jobs = 2;
  Lane lane(l);
  Gate gate;
  Seen hung;
  ASSERT_TRUE(hand(lane, {"a", "x"}, hung, &gate));

  auto value = rt.block_on(run_in_lane(lane, LaneJob{"b", "x2"}, [](std::stop_token) { return 7; }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);

  std::atomic<bool> ran{false};
  auto waiter = spawn(rt.executor(), [](Lane& lane, std::atomic<bool>& ran) -> Task<Result<void>> {
    // Named: g++ 12 mishandles braced temporaries inside a co_await expression.
    const LaneJob job{"a", "y"};
    co_return co_await run_in_lane(lane, job, [&ran] { ran = true; });
  }(lane, ran));
  ASSERT_TRUE(eventually([&] { return lane.stats().waiting == 1; }));
  auto refused = rt.block_on(run_in_lane(lane, LaneJob{"a", "z"}, [] { return 1; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), LaneTexts().peer_full);

  waiter.abort();
  auto ended = rt.block_on(with_timeout(20s, waiter.join(), Error(ErrorKind::TimedOut, "still waiting")));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(lane.stats().waiting, 0u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return hung.ran == 1; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace linkrill
