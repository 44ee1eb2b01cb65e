/*
 * Runs resolve_stun_servers on a real Runtime and real clock, with FakeResolver standing in for
 * the system resolver. The resolver's table sets how long each host takes or whether it hangs, and
 * the tests compare the returned list, and in places the elapsed time, with what the deadline
 * allows. Time limits are loose so that a busy machine doesn't fail them. The last test alone uses
 * the system resolver.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "net/common/runtime.hpp"
#include "net/config/stun_resolution.hpp"

namespace linkrill::config {
namespace {

using namespace std::chrono_literals;

SocketAddr stun_addr(const std::string& text) { return parse_socket_addr(text).value(); }

// A resolver answering from a table after a per-host delay; hosts marked
// "hang" block until the test releases them. Look-ups may outlive the test
// body, so their state is shared with them.
class FakeResolver {
 public:
  struct Answer {
    std::vector<std::string> addrs;
    std::chrono::milliseconds delay{0};
    bool hang = false;
  };
  explicit FakeResolver(std::map<std::string, Answer> table) : state_(std::make_shared<State>()) {
    state_->table = std::move(table);
  }
  // Lets hung look-ups go at the end of a test; without it their detached threads would stay
  // blocked and keep counting against the cap on outstanding look-ups.
  ~FakeResolver() { release(); }

  BlockingHostResolver fn() {
    // The function holds the state by shared pointer and not `this`, as a look-up thread may still
    // run after the FakeResolver is gone.
    return [s = state_](const std::string& host) -> Result<std::vector<SocketAddr>> {
      // Read without the lock: the table is filled in the constructor and not changed afterwards.
      auto it = s->table.find(host);
      if (it == s->table.end()) return fail(ErrorKind::NotFound, "no such host");
      std::unique_lock lock(s->mutex);
      // First the delay, cut short by a release, then for hanging hosts an open-ended wait. Both
      // give up the mutex while waiting, so one host's look-up doesn't hold back another's.
      s->cv.wait_for(lock, it->second.delay, [&] { return s->released; });
      s->cv.wait(lock, [&] { return s->released || !it->second.hang; });
      std::vector<SocketAddr> out;
      for (const auto& a : it->second.addrs) out.push_back(stun_addr(a));
      return out;
    };
  }
  void release() {
    std::lock_guard g(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::map<std::string, Answer> table;
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

std::vector<SocketAddr> resolve(Runtime& rt, const NetworkConfig& c, FakeResolver& r, std::chrono::nanoseconds deadline) {
  return rt.block_on(resolve_stun_servers(c, {deadline, r.fn()}));
}

std::vector<SocketAddr> addrs(std::initializer_list<std::string> texts) {
  std::vector<SocketAddr> out;
  for (const auto& t : texts) out.push_back(stun_addr(t));
  return out;
}

TEST(StunResolution, NumericOnlyReturnsAtOnce) {
  Runtime rt(2);
  FakeResolver r({});
  NetworkConfig c;
  c.stun_addrs = addrs({"198.51.100.1:3478", "198.51.100.1:3478"});
  auto start = std::chrono::steady_clock::now();
  // With no host names no look-up is started and the wait loop is never entered, so the 30 s
  // deadline plays no part.
  EXPECT_EQ(resolve(rt, c, r, 30s), c.stun_addrs);  // duplicates of the numeric list stay
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(StunResolution, DeadlineHoldsWhileAResolverHangs) {
  Runtime rt(2);
  FakeResolver r({{"hang:1", {{"203.0.113.9:3478"}, 0ms, true}},
                  {"slow:1", {{"203.0.113.8:3478"}, 5000ms}},
                  {"fast:1", {{"[2001:db8::1]:3478", "203.0.113.1:3478"}}},
                  {"dup:1", {{"198.51.100.1:3478", "203.0.113.1:3478", "203.0.113.2:3478"}, 50ms}}});
  NetworkConfig c;
  c.stun_addrs = addrs({"198.51.100.1:3478"});
  c.stun_hosts = {"hang:1", "slow:1", "missing:1", "dup:1", "fast:1"};
  auto start = std::chrono::steady_clock::now();
  auto got = resolve(rt, c, r, 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  // Numeric first, then hosts in the order they finished; addresses already
  // present are skipped; the hung and the slow host contribute nothing.
  EXPECT_EQ(got, addrs({"198.51.100.1:3478", "[2001:db8::1]:3478", "203.0.113.1:3478", "203.0.113.2:3478"}));
  // The hung host keeps the call waiting up to its deadline; the upper bound stays below slow:1's
  // 5 s, so waiting for that host would fail the test.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST(StunResolution, HungNamesNeverHoldUpAnotherNameNorTheNextCall) {
  Runtime rt(2);
  FakeResolver r({{"hang1:1", {{"203.0.113.1:3478"}, 0ms, true}},
                  {"hang2:1", {{"203.0.113.2:3478"}, 0ms, true}},
                  {"hang3:1", {{"203.0.113.3:3478"}, 0ms, true}},
                  {"hang4:1", {{"203.0.113.4:3478"}, 0ms, true}},
                  {"hang5:1", {{"203.0.113.5:3478"}, 0ms, true}},
                  {"fast:1", {{"192.0.2.7:3478"}}}});
  NetworkConfig c;
  c.stun_hosts = {"hang1:1", "hang2:1", "hang3:1", "hang4:1", "hang5:1", "fast:1"};
  // Each call spends its whole deadline on the hung names; the deadline is
  // long enough for the fast one's thread to run on a loaded two-core machine.
  EXPECT_EQ(resolve(rt, c, r, 2s), addrs({"192.0.2.7:3478"}));
  // The first call's look-ups still hang.
  NetworkConfig next;
  next.stun_hosts = {"fast:1"};
  // Five threads of the first call are still outstanding here, far below the cap of 64, so this
  // look-up gets its own thread.
  EXPECT_EQ(resolve(rt, next, r, 2s), addrs({"192.0.2.7:3478"}));
}

TEST(StunResolution, CapsAtSixteen) {
  Runtime rt(2);
  FakeResolver r({{"six:1", {{"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1", "192.0.2.4:1", "192.0.2.5:1", "192.0.2.6:1"}}}});
  NetworkConfig twelve;
  for (int i = 1; i <= 12; ++i) twelve.stun_addrs.push_back(stun_addr("198.51.100." + std::to_string(i) + ":3478"));
  twelve.stun_hosts = {"six:1"};
  auto got = resolve(rt, twelve, r, 2s);
  ASSERT_EQ(got.size(), 16u);
  // 12 numeric and 6 resolved addresses make 18; slots 12 to 15 take the first four resolved ones
  // and the last two are dropped.
  EXPECT_EQ(got[12], stun_addr("192.0.2.1:1"));
  EXPECT_EQ(got[15], stun_addr("192.0.2.4:1"));

  NetworkConfig twenty;  // a long default list
  for (int i = 1; i <= 20; ++i) twenty.stun_addrs.push_back(stun_addr("198.51.100." + std::to_string(i) + ":3478"));
  twenty.stun_hosts = {"six:1"};
  got = resolve(rt, twenty, r, 2s);
  // The numeric list alone is over the limit: nothing resolved is added, and the list is cut to
  // its first 16 entries.
  EXPECT_EQ(got, std::vector<SocketAddr>(twenty.stun_addrs.begin(), twenty.stun_addrs.begin() + 16));
}

TEST(StunResolution, SystemResolverOrdersIPv6First) {
  auto r = resolve_host_port_blocking("localhost:3478");
  ASSERT_TRUE(r) << r.error().message();
  // Also true when localhost yields a single address family, so the test doesn't need IPv6 on the
  // machine.
  EXPECT_TRUE(std::is_partitioned(r->begin(), r->end(), [](const SocketAddr& a) { return a.address().is_v6(); }));
  for (const auto& a : *r) EXPECT_EQ(a.port(), 3478);
  // Without a colon, host and port stay empty and the text is refused before the system resolver
  // is asked.
  EXPECT_FALSE(resolve_host_port_blocking("no-port"));
}

}  // namespace
}  // namespace linkrill::config
