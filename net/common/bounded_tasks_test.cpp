/*
 * Exercises the set with tasks that stay parked on a shared notice until the test raises it or the
 * set aborts them. The first test fills a share and then the limit, lets the tasks finish and
 * fills the share again. The second closes a set with a task in it, then checks that a failed
 * start uses up no room.
 */
#include "net/common/bounded_tasks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace linkrill {
namespace {

using namespace std::chrono_literals;

// A task that runs until the notice is raised after `epoch` (or it is aborted).
Task<void> held(std::shared_ptr<Notify> release, std::uint64_t epoch) {
  (void)co_await release->wait_since(epoch);
}

bool eventually(const std::function<bool()>& done) {
  // Polls for about 5 seconds at most (500 sleeps of 10 ms), since tasks finish on the runtime's
  // own time; the call below gives the final answer.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(BoundedTaskSetTest, CountsRunningTasksAgainstTheLimitAndTheKeysShare) {
  Runtime rt{2};
  BoundedTaskSet set(rt.executor());
  auto release = std::make_shared<Notify>();
  // Read before any spawn, so a task that first waits after notify_all still sees the notice.
  auto epoch = release->epoch();
  const TaskBound a{.limit = 3, .full_text = "full", .key = "a", .share = 2, .share_text = "a's share"};
  TaskBound b = a;
  b.key = "b";

  ASSERT_TRUE(set.spawn(a, held(release, epoch)));
  ASSERT_TRUE(set.spawn(a, held(release, epoch)));
  auto over_share = set.spawn(a, held(release, epoch));
  ASSERT_FALSE(over_share);
  EXPECT_TRUE(over_share.error().is(ErrorKind::WouldBlock));
  EXPECT_EQ(over_share.error().text(), "a's share");

  // The refused third task of "a" took no room, so this one is the third of 3.
  ASSERT_TRUE(set.spawn(b, held(release, epoch)));
  // "b" has only 1 of its share of 2, so the refusal comes from the limit.
  auto over_limit = set.spawn(b, held(release, epoch));
  ASSERT_FALSE(over_limit);
  EXPECT_EQ(over_limit.error().text(), "full");
  EXPECT_EQ(set.running(), 3u);
  EXPECT_EQ(set.running("a"), 2u);

  // Finished tasks stop counting, however long ago they ended.
  release->notify_all();
  ASSERT_TRUE(eventually([&] { return set.running() == 0; }));
  // With the old epoch the new tasks would count the past notice as theirs and end at once.
  epoch = release->epoch();
  EXPECT_TRUE(set.spawn(a, held(release, epoch)));
  EXPECT_TRUE(set.spawn(a, held(release, epoch)));
  EXPECT_EQ(set.running("a"), 2u);
  release->notify_all();
  EXPECT_TRUE(eventually([&] { return set.running() == 0; }));
}

TEST(BoundedTaskSetTest, ClosingAbortsItsTasksAndRefusesMore) {
  Runtime rt{2};
  BoundedTaskSet set(rt.executor());
  auto release = std::make_shared<Notify>();
  const auto epoch = release->epoch();
  auto handle = set.spawn({}, held(release, epoch));
  ASSERT_TRUE(handle);
  set.close();
  // Nobody raises the notice here, so only the abort can end the task.
  EXPECT_TRUE(eventually([&] { return handle->is_finished(); }));
  auto refused = set.spawn({.closed_text = "closed"}, held(release, epoch));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(refused.error().text(), "closed");

  // A start that fails leaves no task behind.
  BoundedTaskSet other(rt.executor());
  auto failed = other.adopt({.limit = 1}, [] { return Result<TaskHandle<void>>(fail(ErrorKind::Other, "no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no");
  // Would be refused under a limit of 1 if the failed start had left an entry.
  auto started = other.spawn({.limit = 1}, held(release, epoch));
  ASSERT_TRUE(started);
  other.close();
  EXPECT_TRUE(eventually([&] { return started->is_finished(); }));
}

}  // namespace
}  // namespace linkrill
