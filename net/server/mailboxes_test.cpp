/*
 * Checks the mailboxes from the outside: signals go in through sends, and polls show what was
 * kept, hidden or expired. The fixture supplies a hand-moved clock and helpers that run the
 * coroutines to completion, so most cases are plain sequences of subscribe, send, poll,
 * acknowledge and advance. A recipient must be subscribed before a send can be stored, which is
 * why nearly every case subscribes first. The wake-up case spawns poller and sender side by side,
 * and the push cases plug in callbacks that accept, refuse or hang.
 */
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/server/mailboxes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "net/proto/memory_stream.hpp"

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;
using proto::Response;
using proto::SendStatus;

// The peer end is dropped at once. These tests use the connection as a recorded handle and send
// nothing over it.
std::shared_ptr<proto::Connection> connection() { return proto::memory_connection_pair().first; }

// The default life of 10 s is what the clock steps of 10 s and 11 s below are measured against.
proto::Request::V2SignalSend signal_to(std::string to, std::string id, std::size_t payload = 4, std::uint32_t ttl_ms = 10'000) {
  return {std::move(to), std::move(id), proto::Bytes(payload, 0x5A), ttl_ms};
}

class MailboxesTest : public ::testing::Test {
 protected:
  MailboxOptions options() {
    MailboxOptions o;
    o.clock = clock;
    return o;
  }
  // An Error reply is first reported with its text; the std::get after it then throws, so the test
  // stops there.
  SendStatus status(ReliableMailboxes& m, const std::string& from, proto::Request::V2SignalSend req) {
    auto r = rt.block_on(m.v2_signal_send(from, std::move(req)));
    if (auto* e = std::get_if<Response::Error>(&r.value)) ADD_FAILURE() << e->text;
    return std::get<Response::SendStatus>(r.value).status;
  }
  // Gives the (sender, id) pairs in the order the reply lists them. With the default wait of 0 the
  // poll does not linger.
  std::vector<std::pair<std::string, std::string>> poll(ReliableMailboxes& m, const std::string& who, std::uint32_t wait_ms = 0) {
    auto r = rt.block_on(m.poll_reliable(who, {wait_ms}));
    EXPECT_TRUE(r.has_value());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : std::get<Response::ReliableSignals>(r->value).signals) out.emplace_back(s.from, s.id);
    return out;
  }

  Runtime rt{4};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST(ReliableExpiry, TtlIsClampedAndRoundedUpToSeconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Worked cases from now = 1000: 0 ms is raised to 1 s, 1,001 ms rounds up to 2 s, 119,999 ms
  // rounds up to 120 s, and 10,000,000 ms is cut to 120 s. Near the top of the range, kMax - 2
  // plus 5 s stays at kMax instead of wrapping.
  struct Case {
    std::uint32_t ttl_ms;
    std::uint64_t now, want;
  } cases[] = {
      {0, 1000, 1001},        {1'000, 1000, 1001},   {1'001, 1000, 1002},  {119'999, 1000, 1120},
      {10'000'000, 1000, 1120}, {5'000, kMax - 2, kMax}, {5'000, 0, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(reliable_expiry(c.now, c.ttl_ms), c.want) << c.ttl_ms << "@" << c.now;
}

TEST_F(MailboxesTest, SendOutcomes) {
  ReliableMailboxes m(options());
  // True only for this one error text, so a refusal for another reason fails the expectation.
  auto bad = [&](proto::Request::V2SignalSend req, std::string from = "alice") {
    auto r = rt.block_on(m.v2_signal_send(from, std::move(req)));
    auto* e = std::get_if<Response::Error>(&r.value);
    return e && e->text == proto::kTextBadReliableSignal;
  };
  EXPECT_TRUE(bad(signal_to("bob", "")));
  EXPECT_TRUE(bad(signal_to("bob", std::string(129, 'i'))));
  EXPECT_TRUE(bad(signal_to("bob", "x", 65'537)));
  EXPECT_TRUE(bad(signal_to("bob", "x"), ""));  // no authenticated sender

  // Nobody subscribed: Offline, and nothing was stored.
  EXPECT_EQ(status(m, "alice", signal_to("bob", "s1")), SendStatus::RecipientOffline);
  EXPECT_TRUE(poll(m, "bob").empty());

  auto conn = connection();
  ASSERT_TRUE(std::holds_alternative<Response::Subscribed>(m.subscribe_pushes("bob", conn).value));
  // 65,536 bytes is the largest payload that passes; one byte more was refused above.
  EXPECT_EQ(status(m, "alice", signal_to("bob", "s1", 65'536)), SendStatus::Accepted);
  EXPECT_EQ(status(m, "alice", signal_to("bob", "s1", 65'536)), SendStatus::Duplicate);
  EXPECT_EQ(status(m, "alice", signal_to("bob", "s1", 3)), SendStatus::Backpressure);  // other payload
  // Although signals are keyed by (sender, id), an id already held in the mailbox is refused to a
  // second sender.
  EXPECT_EQ(status(m, "carol", signal_to("bob", "s1", 65'536)), SendStatus::Backpressure);  // other sender
  // The duplicate was answered without storing a second copy.
  EXPECT_EQ(poll(m, "bob").size(), 1u);

  // A closed subscriber counts as none.
  MailboxOptions closing = options();
  // The callback holds its own share of the flag, so flipping it closes the subscriber without
  // touching the connection.
  auto open = std::make_shared<std::atomic<bool>>(true);
  closing.is_open = [open](const proto::Connection&) { return open->load(); };
  ReliableMailboxes c(closing);
  c.subscribe_pushes("bob", conn);
  EXPECT_EQ(status(c, "alice", signal_to("bob", "a")), SendStatus::Accepted);
  *open = false;
  EXPECT_EQ(status(c, "alice", signal_to("bob", "b")), SendStatus::RecipientOffline);
}

TEST_F(MailboxesTest, CountAndByteLimits) {
  ReliableMailboxes m(options());
  auto conn = connection();
  // No push callback is set, so one connection can stand as subscriber for all four identities.
  for (const char* who : {"t1", "t2", "t3", "t4"}) m.subscribe_pushes(who, conn);
  // 512 signals per mailbox.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(status(m, "s" + std::to_string(i), signal_to("t1", "i" + std::to_string(i), 1)), SendStatus::Accepted);
  // Each signal had its own sender and one byte, so only the count of 512 can be what refuses this
  // one.
  EXPECT_EQ(status(m, "late", signal_to("t1", "j", 1)), SendStatus::Backpressure);
  // 2 MiB per mailbox: 32 full payloads fit, the 33rd does not.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(status(m, "big", signal_to("t2", std::to_string(i), 65'536)), SendStatus::Accepted);
  // 32 x 65,536 is exactly 2,097,152 bytes. A fresh sender is used so that the sender limit cannot
  // be the cause.
  EXPECT_EQ(status(m, "other", signal_to("t2", "more", 1)), SendStatus::Backpressure);
  // 4 MiB per sender over all mailboxes.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(status(m, "big", signal_to("t3", std::to_string(i), 65'536)), SendStatus::Accepted);
  // "big" now holds 64 x 65,536 = 4,194,304 bytes over t2 and t3. The next line shows that t4
  // itself has room.
  EXPECT_EQ(status(m, "big", signal_to("t4", "over", 1)), SendStatus::Backpressure);
  EXPECT_EQ(status(m, "small", signal_to("t4", "over", 1)), SendStatus::Accepted);
  // Expiry frees the counts (acknowledged signals would still count).
  m.ack_reliable_signals("t3", {"0"});
  // Acknowledging "0" hid 65,536 bytes but freed none, so even one byte more is refused.
  EXPECT_EQ(status(m, "big", signal_to("t4", "over2", 1)), SendStatus::Backpressure);
  // Past the 10 s life of the stored signals. No prune is called, so the send has to account for
  // the expiry itself.
  clock->advance(11s);
  EXPECT_EQ(status(m, "big", signal_to("t4", "over2", 1)), SendStatus::Accepted);
}

TEST_F(MailboxesTest, HubAndIdentityLimits) {
  MailboxOptions o = options();
  o.limits.bytes_per_hub = 10;
  o.limits.identities = 2;
  ReliableMailboxes m(o);
  auto conn = connection();
  m.subscribe_pushes("a", conn);
  m.subscribe_pushes("b", conn);
  EXPECT_TRUE(std::holds_alternative<Response::Error>(m.subscribe_pushes("c", conn).value));
  // The full table is reported before the missing subscriber: Backpressure, not RecipientOffline.
  EXPECT_EQ(status(m, "x", signal_to("c", "1")), SendStatus::Backpressure);  // no room for c's mailbox
  EXPECT_EQ(status(m, "x", signal_to("a", "1", 6)), SendStatus::Accepted);
  // 6 + 5 = 11 is over the limit, while 6 + 4 = 10 below fills it exactly.
  EXPECT_EQ(status(m, "y", signal_to("b", "1", 5)), SendStatus::Backpressure);  // hub over 10 bytes
  EXPECT_EQ(status(m, "y", signal_to("b", "1", 4)), SendStatus::Accepted);
  EXPECT_TRUE(poll(m, "c").empty());  // table full: an empty page
}

TEST_F(MailboxesTest, PollOrderAcknowledgementAndExpiry) {
  ReliableMailboxes m(options());
  m.subscribe_pushes("me", connection());
  // Sent out of key order on purpose, so the sorted poll cannot come from arrival order.
  EXPECT_EQ(status(m, "b", signal_to("me", "2")), SendStatus::Accepted);
  EXPECT_EQ(status(m, "b", signal_to("me", "1")), SendStatus::Accepted);
  EXPECT_EQ(status(m, "a", signal_to("me", "3", 4, 20'000)), SendStatus::Accepted);
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(poll(m, "me"), (P{{"a", "3"}, {"b", "1"}, {"b", "2"}}));
  EXPECT_EQ(poll(m, "me"), (P{{"a", "3"}, {"b", "1"}, {"b", "2"}}));  // polling removes nothing
  // An id that matches nothing is passed over without failing the call.
  ASSERT_TRUE(m.ack_signals("me", {{"1", "nope"}}).has_value());
  EXPECT_EQ(poll(m, "me"), (P{{"a", "3"}, {"b", "2"}}));
  clock->advance(10s);  // expires_at <= now: gone
  EXPECT_EQ(poll(m, "me"), (P{{"a", "3"}}));

  // The page stops at the first signal that does not fit.
  MailboxOptions o = options();
  // Room for the empty reply plus two signals, each counted as 1 byte of sender, 1 of id, 4 of
  // payload and 32 more, which is 38. The third signal does not fit.
  o.limits.poll_page = proto::response_encoded_len(Response{Response::ReliableSignals{}}) + 2 * (1 + 1 + 4 + 32);
  ReliableMailboxes small(o);
  small.subscribe_pushes("me", connection());
  for (const char* id : {"1", "2", "3"}) status(small, "a", signal_to("me", id));
  EXPECT_EQ(poll(small, "me"), (P{{"a", "1"}, {"a", "2"}}));
}

TEST_F(MailboxesTest, AckIdLimit) {
  ReliableMailboxes m(options());
  // Repeated ids count towards the limit, and "me" has no mailbox here, yet the call succeeds.
  std::vector<std::string> ids(512, "x");
  EXPECT_TRUE(m.ack_signals("me", {ids}).has_value());
  ids.push_back("y");
  auto r = m.ack_signals("me", {ids});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "too many ACK ids");
}

TEST_F(MailboxesTest, WaitIsCappedAndAnEmptyPollAnswersEmpty) {
  MailboxOptions o = options();
  o.max_poll_wait = 30ms;
  ReliableMailboxes m(o);
  // Asks for 60 s and is cut to 30 ms. The wait runs on real time, as nobody advances the manual
  // clock.
  EXPECT_TRUE(poll(m, "me", 60'000).empty());
}

// A signal stored while the poller is between its look and its wait still
// wakes it; looped so the store lands at every point of the poll.
TEST_F(MailboxesTest, NoLostWakeUp) {
  ReliableMailboxes m(options());
  m.subscribe_pushes("me", connection());
  for (int i = 0; i < 300; ++i) {
    const std::string id = std::to_string(i);
    auto poller = spawn(rt.executor(), m.poll_reliable("me", {10'000}));
    // The lambda captures nothing and takes its values as parameters: those are kept in the
    // coroutine's frame, whereas captures would die with the temporary closure.
    auto storer = spawn(rt.executor(), [](ReliableMailboxes& m, std::string id) -> Task<Result<void>> {
      auto r = m.store_signal("you", signal_to("me", id));
      if (!r || r->status != SendStatus::Accepted) co_return fail(ErrorKind::Other, "not stored");
      co_return Result<void>{};
    }(m, id));
    ASSERT_TRUE(rt.block_on(storer.join()).has_value());
    auto got = rt.block_on(poller.join());
    ASSERT_TRUE(got.has_value());
    const auto& signals = std::get<Response::ReliableSignals>(got->value).signals;
    ASSERT_EQ(signals.size(), 1u) << "round " << i;
    EXPECT_EQ(signals[0].id, id);
    // Hides this round's signal so the next poll sees just its own. Acknowledged signals still
    // count, and 300 rounds stay under the 512 per mailbox.
    m.ack_reliable_signals("me", {id});
  }
}

TEST_F(MailboxesTest, PushesGoToTheLatestSubscriberOutsideTheLock) {
  MailboxOptions o = options();
  std::vector<std::shared_ptr<proto::Connection>> pushed;
  // Filled in after construction, because the callback needs the mailboxes and the mailboxes need
  // the callback.
  ReliableMailboxes* self = nullptr;
  std::atomic<bool> accept{true};
  o.push = [&](std::shared_ptr<proto::Connection> conn, proto::ReliableSignal s) -> Task<Result<bool>> {
    pushed.push_back(conn);
    // Holding the mailbox lock here would deadlock.
    EXPECT_EQ(self->mailbox_count(), 1u);
    EXPECT_EQ(s.from, "you");
    co_return accept.load();
  };
  ReliableMailboxes m(o);
  self = &m;
  auto first = connection(), second = connection();
  m.subscribe_pushes("me", first);
  m.subscribe_pushes("me", second);
  EXPECT_EQ(status(m, "you", signal_to("me", "1")), SendStatus::Accepted);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], second);
  EXPECT_TRUE(poll(m, "me").empty());  // acknowledged by the push

  accept = false;  // refused: stays for polling
  EXPECT_EQ(status(m, "you", signal_to("me", "2")), SendStatus::Accepted);
  EXPECT_EQ(poll(m, "me").size(), 1u);
}

TEST_F(MailboxesTest, APushThatHangsIsCutAtItsDeadline) {
  MailboxOptions o = options();
  o.push_deadline = 20ms;
  o.push = [](std::shared_ptr<proto::Connection>, proto::ReliableSignal) -> Task<Result<bool>> {
    // Sleeps far beyond the 20 ms deadline, so only the cut-off can end the push in time.
    LR_CO_TRY(co_await sleep_for(10s));
    co_return true;
  };
  ReliableMailboxes m(o);
  m.subscribe_pushes("me", connection());
  // A failed push does not change the answer: the signal was stored, and it stays unacknowledged
  // for polling.
  EXPECT_EQ(status(m, "you", signal_to("me", "1")), SendStatus::Accepted);
  EXPECT_EQ(poll(m, "me").size(), 1u);
}

TEST_F(MailboxesTest, PruneDropsEmptyMailboxesWithoutALiveSubscriber) {
  MailboxOptions o = options();
  auto open = std::make_shared<std::atomic<bool>>(true);
  o.is_open = [open](const proto::Connection&) { return open->load(); };
  ReliableMailboxes m(o);
  m.subscribe_pushes("me", connection());
  // Polling an unknown identity creates its mailbox, which is the second one counted below.
  poll(m, "idle");
  EXPECT_EQ(m.mailbox_count(), 2u);
  // "idle" is empty and has no subscriber, so it goes; "me" is just as empty but is held by its
  // open connection.
  m.prune_reliable_mailboxes(clock->unix_seconds());
  EXPECT_EQ(m.mailbox_count(), 1u);
  *open = false;
  m.prune_reliable_mailboxes(clock->unix_seconds());
  EXPECT_EQ(m.mailbox_count(), 0u);
}

}  // namespace
}  // namespace linkrill::server
