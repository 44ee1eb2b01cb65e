/*
 * Exercises the toolkit's tasks, queues, notifications, deadlines, locks and blocking jobs, on a
 * runtime of four threads and again on one. Test bodies run outside the runtime: they spawn tasks
 * onto it and use block_on to bring results back. Coroutine lambdas take their data as parameters,
 * not captures, because the closure dies at the end of the full expression while the parameters
 * live in the coroutine's frame. Objects passed by reference must therefore outlive the task,
 * which the tests ensure by joining it. Many waits sit under a deadline, so a lost wake-up or
 * ignored abort shows as a failure and not a hang.
 */
#include "net/common/async.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace linkrill {
namespace {

using namespace std::chrono_literals;

// Each case on a runtime of several threads and on one of a single thread,
// as the programs run theirs.
class AsyncTest : public ::testing::TestWithParam<unsigned> {
 protected:
  Runtime rt{GetParam()};
};

// With one thread, tasks interleave only where they suspend; with four, they can also truly run in
// parallel.
INSTANTIATE_TEST_SUITE_P(Threads, AsyncTest, ::testing::Values(4u, 1u));

TEST_P(AsyncTest, ClosedQueueStillDrainsItsItems) {
  BoundedQueue<int> q(3);
  int a = 1, b = 2, c = 3, d = 4;
  EXPECT_EQ(q.try_send(std::move(a)), Offer::Ok);
  EXPECT_EQ(q.try_send(std::move(b)), Offer::Ok);
  EXPECT_EQ(q.try_send(std::move(c)), Offer::Ok);
  EXPECT_EQ(q.try_send(std::move(d)), Offer::Full);
  EXPECT_EQ(d, 4);  // a refused offer leaves the item with the caller
  q.close();
  // Closed is reported even though the queue is still full, which tells the sender that trying
  // again is no use.
  EXPECT_EQ(q.try_send(5), Offer::Closed);
  auto got = rt.block_on([](BoundedQueue<int> q) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await q.recv();
      // The outer layer is an error, the inner one an empty item: the queue is closed and drained.
      // Without that end signal the loop would never finish.
      if (!r || !*r) break;
      out.push_back(**r);
    }
    co_return out;
  }(q));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_P(AsyncTest, QueueWakesWaitingReceiverAndSender) {
  // With room for one item, the sender has to wait whenever it gets ahead, and the receiver
  // whenever it has caught up, so both kinds of wake-up are exercised.
  BoundedQueue<int> q(1);
  auto rx = spawn(rt.executor(), [](BoundedQueue<int> q) -> Task<Result<int>> {
    int sum = 0;
    for (;;) {
      LR_CO_TRY_ASSIGN(auto item, co_await q.recv());
      if (!item) co_return sum;
      sum += *item;
    }
  }(q));
  auto tx = spawn(rt.executor(), [](BoundedQueue<int> q) -> Task<Result<void>> {
    for (int i = 1; i <= 1000; ++i) LR_CO_TRY(co_await q.send(i));
    // Without the close the receiver would wait for item 1001 and its join would never return.
    q.close();
    co_return Result<void>{};
  }(q));
  EXPECT_TRUE(rt.block_on(tx.join()));
  auto sum = rt.block_on(rx.join());
  ASSERT_TRUE(sum);
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2, so a lost or repeated item would normally show in the
  // sum.
  EXPECT_EQ(*sum, 500500);
}

// The waiter reads the epoch, checks its flag, then waits; the notifier sets
// the flag and notifies from another thread at any point in between.
TEST_P(AsyncTest, NotifyLosesNoWakeupBetweenCheckAndWait) {
  // The window between check and wait is narrow, so many rounds are run to hit different
  // interleavings.
  for (int round = 0; round < 2000; ++round) {
    Notify n;
    std::atomic<bool> flag{false};
    auto waiter = spawn(rt.executor(), [](Notify& n, std::atomic<bool>& flag) -> Task<Result<void>> {
      for (;;) {
        uint64_t e = n.epoch();
        if (flag.load()) co_return Result<void>{};
        // If the notifier strikes after the flag was read as false, the epoch has gone from 0 to 1
        // and wait_since(0) returns at once; the next turn sees the flag. A plain wait() here
        // could sleep forever.
        LR_CO_TRY(co_await n.wait_since(e));
      }
    }(n, flag));
    std::thread t([&] {
      flag.store(true);
      n.notify_all();
    });
    auto r = rt.block_on(with_timeout(5s, waiter.join(), Error(ErrorKind::TimedOut, "lost wake-up")));
    // Joined before the assertion, which returns from the test on failure: destroying a joinable
    // std::thread would end the program.
    t.join();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
  }
}

TEST_P(AsyncTest, NotifyOneStoresAPermit) {
  Notify n;
  n.notify_one();
  auto r = rt.block_on(with_timeout(1s, n.wait(), Error(ErrorKind::TimedOut, "no permit")));
  EXPECT_TRUE(r);
  // The first wait used up the permit, so this one has nothing to wake it and must run into its
  // deadline.
  auto again = rt.block_on(with_timeout(20ms, n.wait(), Error(ErrorKind::TimedOut, "no permit")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::TimedOut);
}

TEST_P(AsyncTest, TimedOutOperationIsCancelledAndCleansUp) {
  std::atomic<bool> cleaned{false};
  std::atomic<bool> finished{false};
  struct Cleanup {
    std::atomic<bool>& flag;
    // Runs when the coroutine's frame unwinds, so the flag shows that the cancelled operation
    // really ended.
    ~Cleanup() { flag = true; }
  };
  auto op = [](std::atomic<bool>& cleaned, std::atomic<bool>& finished) -> Task<Result<int>> {
    Cleanup c{cleaned};
    // Nothing notifies this object, so the wait below can end only by cancellation, and the line
    // setting finished must not be reached.
    Notify never;
    LR_CO_TRY(co_await never.wait());
    finished = true;
    co_return 1;
  };
  auto r = rt.block_on(with_timeout(20ms, op(cleaned, finished), Error(ErrorKind::TimedOut, "too slow")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(r.error().text(), "too slow");
  EXPECT_TRUE(cleaned);  // the loser was awaited, not left behind
  EXPECT_FALSE(finished);

  auto fast = rt.block_on(with_timeout(5s, []() -> Task<Result<int>> { co_return 7; }(), Error(ErrorKind::TimedOut, "x")));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 7);
}

// An aborted caller is cancelled, not timed out, even when the timer sees
// the abort first (here the operation is slow to honour it).
TEST_P(AsyncTest, AbortedDeadlineIsCancelledNotTimedOut) {
  // The inner work ignores cancellation and outlasts the abort by far, so
  // that a loaded machine still delivers the abort first.
  auto slow = []() -> Task<Result<void>> {
    co_await asio::this_coro::reset_cancellation_state();
    co_return co_await sleep_for(500ms);
  };
  auto h = spawn(rt.executor(), [](auto slow) -> Task<Result<void>> {
    co_return co_await with_timeout(10s, slow(), Error(ErrorKind::TimedOut, "expired"));
  }(slow));
  std::this_thread::sleep_for(5ms);
  h.abort();
  // The kind Other keeps this outer limit apart from the inner deadline's TimedOut, so a failure
  // tells which of the two expired.
  auto r = rt.block_on(with_timeout(5s, h.join(), Error(ErrorKind::Other, "abort ignored")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().message();
}

TEST_P(AsyncTest, AbortEndsATaskAtItsWait) {
  auto h = spawn(rt.executor(), []() -> Task<Result<int>> {
    LR_CO_TRY(co_await sleep_for(60s));
    co_return 1;
  }());
  // The abort may come before the task has started or during its sleep; both must end as
  // Cancelled.
  h.abort();
  auto r = rt.block_on(with_timeout(5s, h.join(), Error(ErrorKind::TimedOut, "abort ignored")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(h.is_finished());
}

TEST_P(AsyncTest, TaskSetCollectsResultsAndAbortsOnShutdown) {
  auto results = rt.block_on([](Executor ex) -> Task<std::pair<int, size_t>> {
    TaskSet<int> set(ex);
    for (int i = 1; i <= 5; ++i) set.spawn([](int i) -> Task<Result<int>> { co_return i; }(i));
    int sum = 0;
    while (true) {
      auto next = co_await set.join_next();
      // An empty set has to be reported here, not waited on, or the loop would not end after the
      // fifth result.
      if (!next || !*next) break;
      sum += ***next;
    }
    set.spawn([]() -> Task<Result<int>> {
      LR_CO_TRY(co_await sleep_for(60s));
      co_return 0;
    }());
    // Read before shutdown(), while the 60 s sleeper is still in the set; the sum below is then 1
    // + 0.
    size_t live = set.live();
    co_await set.shutdown();
    co_return std::pair<int, size_t>(sum, live + set.live());
  }(rt.executor()));
  // 1 + 2 + 3 + 4 + 5; addition makes the order in which the tasks finish irrelevant.
  EXPECT_EQ(results.first, 15);
  EXPECT_EQ(results.second, 1u);  // one was live, none after shutdown
}

TEST_P(AsyncTest, BroadcastReportsLagThenContinues) {
  // Keeps two items, so the third send pushes out 1 before the receiver has read it. The loss is
  // reported once, as a lag of 1, and reading goes on with 2 and 3.
  Broadcast<int> b(2);
  auto rx = b.subscribe();
  EXPECT_EQ(b.send(1), 1u);
  b.send(2);
  b.send(3);
  auto r1 = rx.try_recv();
  ASSERT_TRUE(r1 && !*r1);
  EXPECT_EQ(r1->error().kind(), ErrorKind::Lagged);
  EXPECT_EQ(rx.lagged(), 1u);
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 3);
  // Nothing is pending but the channel is open: an empty optional, unlike the Closed error after
  // close().
  EXPECT_FALSE(rx.try_recv());
  b.close();
  auto end = rt.block_on(rx.recv());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ErrorKind::Closed);
  Broadcast<int> lonely(4);
  // send() returns the number of receivers, and nobody has subscribed to this one.
  EXPECT_EQ(lonely.send(1), 0u);
}

TEST_P(AsyncTest, OneShotValueOrDroppedSender) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(9));
    EXPECT_FALSE(tx.send(10));
    EXPECT_EQ(*rt.block_on(rx.recv()), 9);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto h = spawn(rt.executor(), [](OneShotReceiver<int> rx) -> Task<Result<int>> { co_return co_await rx.recv(); }(std::move(rx)));
    { auto gone = std::move(tx); }
    // The sender was destroyed unused at the end of its inner block, perhaps while the receiver
    // was already waiting; the receiver must learn of it either way.
    auto r = rt.block_on(h.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  }
}

TEST_P(AsyncTest, AsyncMutexSerialisesAcrossSuspension) {
  AsyncMutex m;
  // Plain ints shared by eight tasks: the mutex under test is their only protection.
  int inside = 0, max_inside = 0, total = 0;
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 8; ++i) {
    hs.push_back(spawn(rt.executor(), [](AsyncMutex& m, int& inside, int& max_inside, int& total) -> Task<Result<void>> {
      for (int k = 0; k < 50; ++k) {
        LR_CO_TRY_ASSIGN(auto g, co_await m.lock());
        max_inside = std::max(max_inside, ++inside);
        // Suspends while holding the guard, so the other tasks get to contend for the lock even on
        // a single thread.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++total;
        --inside;
      }
      co_return Result<void>{};
    }(m, inside, max_inside, total)));
  }
  for (auto& h : hs) EXPECT_TRUE(rt.block_on(h.join()));
  EXPECT_EQ(max_inside, 1);
  // 8 tasks times 50 rounds.
  EXPECT_EQ(total, 400);
}

TEST_P(AsyncTest, PoolJobsResumeTheirTasks) {
  // Many tasks at once, each with trips to the blocking pool and back.
  std::atomic<int> ran{0};
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < 64; ++i)
    tasks.push_back(spawn(rt.executor(), [](std::atomic<int>* ran) -> Task<Result<int>> {
      int sum = 0;
      // fetch_add returns the earlier count, which is never negative here, so each job yields 1
      // and each task 3; 64 tasks of 3 jobs make 192.
      for (int k = 0; k < 3; ++k) sum += co_await spawn_blocking([ran] { return ran->fetch_add(1) >= 0 ? 1 : 0; });
      co_return sum;
    }(&ran)));
  for (auto& t : tasks) {
    auto r = rt.block_on(t.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
  }
  EXPECT_EQ(ran.load(), 192);
}

// A caller that stops waiting for a stuck pool job is not held by it: the
// deadline ends the wait while the job still blocks, and the job's late
// result, once it comes, goes nowhere. A job that ends first is the answer.
TEST_P(AsyncTest, DetachableJobLetsItsCallerGoWhileItIsStuck) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool done = false;
  };
  // Shared with the job, which outlives the caller's wait and so cannot rely on this test's
  // locals.
  auto gate = std::make_shared<Gate>();
  auto stuck = spawn_blocking_detachable([gate]() -> Result<int> {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    gate->done = true;
    gate->cv.notify_all();
    return 1;
  });
  auto r = rt.block_on(with_timeout(50ms, std::move(stuck), Error(ErrorKind::TimedOut, "stuck")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  {
    std::unique_lock lk(gate->mu);
    // The job sets this before it returns, so false proves that the deadline did not wait for it.
    EXPECT_FALSE(gate->done);
    gate->open = true;
    gate->cv.notify_all();
    // wait_for gives up the mutex while it waits, which lets the job wake, see the open gate and
    // set done.
    EXPECT_TRUE(gate->cv.wait_for(lk, 20s, [&] { return gate->done; }));
  }

  auto quick = rt.block_on(with_timeout(20s, spawn_blocking_detachable([]() -> Result<int> { return 7; }),
                                        Error(ErrorKind::TimedOut, "slow")));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);
  // A job's own error comes through with its kind unchanged.
  auto failed = rt.block_on(spawn_blocking_detachable([]() -> Result<int> { return fail(ErrorKind::NotFound, "gone"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::NotFound);
}

// Four threads push 1000 items each; unlocked, the push_back calls would race and could lose items
// or corrupt the vector.
TEST(Locked, WithRunsUnderTheLock) {
  Locked<std::vector<int>> v;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) v.with([&](auto& x) { x.push_back(i); });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.with([](auto& x) { return x.size(); }), 4000u);
}

}  // namespace
}  // namespace linkrill
