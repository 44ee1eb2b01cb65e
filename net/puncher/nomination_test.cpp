/*
 * Exercises the nomination exchange over in-memory connections and the ticket table on its own.
 * The fixture's run() starts a listener and a dialler together and returns both results, so a test
 * can check what each side saw of the same attempt. Other tests replace the listener with a
 * scripted peer to control the answer and its timing, and the last one passes fixed clock values
 * to reach the cap and the expiry without waiting.
 */
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/puncher/nomination.hpp"

#include <gtest/gtest.h>

#include "net/proto/frame.hpp"
#include "net/proto/memory_stream.hpp"

namespace linkrill::puncher {
namespace {

using namespace std::chrono_literals;

// Generated on first use and kept for the whole run, so references and string views into it stay
// valid in spawned tasks and its fingerprint is the same in each test.
const transport::NodeIdentity& dialer() {
  static auto id = *transport::generate_identity();
  return id;
}
const transport::NodeIdentity& listener() {
  static auto id = *transport::generate_identity();
  return id;
}
const transport::NodeIdentity& stranger() {
  static auto id = *transport::generate_identity();
  return id;
}

// Mostly distinct bytes, so a wrong order in the key's hex form would show.
constexpr std::array<std::uint8_t, 16> kSession = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr std::uint64_t kEpoch = 7;
// Replaces the 30 s defaults, so a side left without an answer gives up within seconds.
const NominationTimings kShort{2s, 2s};

std::uint64_t now() { return *proto::control_now_ms(); }

class NominationTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  std::shared_ptr<NominationTicketTable> table = std::make_shared<NominationTicketTable>();

  // Runs both sides at once: the listener's exchange and the dialler's `dial`.
  std::pair<Result<std::string>, Result<void>> run(std::function<Task<Result<void>>(proto::Connection&)> dial) {
    // The dialler uses a and the listener b.
    auto [a, b] = proto::memory_connection_pair();
    // The pointers are passed as parameters, not captured: the lambda object is a temporary that
    // is gone before the coroutine ends, while parameters live in the coroutine's own frame.
    auto recv = spawn(rt.executor(), [](std::shared_ptr<proto::MemoryConnection> c,
                                        std::shared_ptr<NominationTicketTable> t) -> Task<Result<std::string>> {
      co_return co_await exchange_nomination(*c, dialer().fingerprint, listener().fingerprint, *t, kShort);
    }(b, table));
    auto send = spawn(rt.executor(), [](std::shared_ptr<proto::MemoryConnection> c,
                                        std::function<Task<Result<void>>(proto::Connection&)> d) -> Task<Result<void>> {
      co_return co_await d(*c);
    }(a, dial));
    auto r1 = rt.block_on(recv.join());
    auto r2 = rt.block_on(send.join());
    return {r1, r2};
  }

  static std::function<Task<Result<void>>(proto::Connection&)> nominate(const transport::NodeIdentity& by,
                                                                         std::uint32_t round, std::uint8_t dir) {
    // The identity is captured by reference, which works because the ones used here are
    // function-local statics; round and direction are copied.
    return [&by, round, dir](proto::Connection& c) {
      return nominate_connection(c, by, listener().fingerprint, kSession, kEpoch, round, dir, kShort);
    };
  }
};

TEST_F(NominationTest, TicketIsTakenOnce) {
  auto ticket = issue_nomination_ticket(table, dialer().fingerprint, kSession, 2, kEpoch, 1, now());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->key(), dialer().fingerprint + ":09080706050403020100010203040506:2:7:1");
  auto [key, sent] = run(nominate(dialer(), 2, 1));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, ticket->key());
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(table->size(), 0u);

  // The same nomination is still well formed and freshly signed, but the first run used up its
  // ticket.
  auto [again, refused] = run(nominate(dialer(), 2, 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "无待处理会话nomination");
  EXPECT_FALSE(refused);  // no answer frame: the dialler's read fails
}

TEST_F(NominationTest, RefusalsLeaveTheTableUnchanged) {
  auto ticket = issue_nomination_ticket(table, dialer().fingerprint, kSession, 1, kEpoch, 0, now());
  ASSERT_TRUE(ticket);
  struct Row {
    const transport::NodeIdentity* by;
    std::uint32_t round;
    std::uint8_t dir;
    const char* text;
  };
  // Each row breaks one rule: round 3 lies outside 1 to 2, direction 2 outside 0 to 1, and the
  // stranger signs with a key other than the one the listener expects.
  const Row rows[] = {
      {&dialer(), 3, 0, "无效nomination"},
      {&dialer(), 1, 2, "无效nomination"},
      {&stranger(), 1, 0, "control sender mismatch"},
  };
  for (const auto& row : rows) {
    auto [key, sent] = run(nominate(*row.by, row.round, row.dir));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), row.text);
    EXPECT_FALSE(sent);
    EXPECT_TRUE(table->contains(ticket->key()));
  }
  // Valid in form, but its key ends in ":2:7:0" while the ticket's ends in ":1:7:0", so the
  // look-up fails and the ticket stays.
  auto [wrong_round, _] = run(nominate(dialer(), 2, 0));
  ASSERT_FALSE(wrong_round);
  EXPECT_EQ(wrong_round.error().text(), "无待处理会话nomination");
  EXPECT_TRUE(table->contains(ticket->key()));
}

TEST_F(NominationTest, DiallerReadsTheAnswerByte) {
  struct Row {
    proto::Bytes answer;
    bool ok;
    const char* text;
  };
  // Byte 1 accepts and byte 0 is a proper refusal. Byte 2 and an empty frame are not booleans, so
  // decoding fails; a null text means that just the failure is checked, not its wording.
  const Row rows[] = {{{1}, true, ""}, {{0}, false, "nomination被拒绝"}, {{2}, false, nullptr}, {{}, false, nullptr}};
  for (const auto& row : rows) {
    auto [a, b] = proto::memory_connection_pair();
    auto peer = spawn(rt.executor(), [](std::shared_ptr<proto::MemoryConnection> c, proto::Bytes answer) -> Task<Result<void>> {
      LR_CO_TRY_ASSIGN(auto s, co_await c->accept_bi());
      LR_CO_TRY(co_await proto::read_frame(*s.recv));
      LR_CO_TRY(co_await proto::write_frame(*s.send, answer));
      co_return co_await s.send->finish();
    }(b, row.answer));
    auto r = rt.block_on(nominate_connection(*a, dialer(), listener().fingerprint, kSession, kEpoch, 1, 0, kShort));
    EXPECT_TRUE(rt.block_on(peer.join()));
    EXPECT_EQ(static_cast<bool>(r), row.ok);
    if (!r && row.text) {
      EXPECT_EQ(r.error().text(), row.text);
    }
  }
}

// A peer that answers only once the request has ended still gets its
// answer read: the dialler ends its sending side after the frame.
TEST_F(NominationTest, DiallerEndsItsRequestAfterTheFrame) {
  auto [a, b] = proto::memory_connection_pair();
  auto peer = spawn(rt.executor(), [](std::shared_ptr<proto::MemoryConnection> c) -> Task<Result<std::size_t>> {
    LR_CO_TRY_ASSIGN(auto s, co_await c->accept_bi());
    LR_CO_TRY(co_await proto::read_frame(*s.recv));
    std::array<std::uint8_t, 1> more{};
    // Returns 0 only once the dialler has finished its sending side. Without that finish this peer
    // would wait here, and the dialler would wait for an answer.
    LR_CO_TRY_ASSIGN(std::size_t n, co_await s.recv->read_some(more));
    proto::Bytes yes(1, 1);
    LR_CO_TRY(co_await proto::write_frame(*s.send, yes));
    co_return n;
  }(b));
  auto r = rt.block_on(nominate_connection(*a, dialer(), listener().fingerprint, kSession, kEpoch, 1, 0, kShort));
  EXPECT_TRUE(r) << r.error().message();
  auto seen = rt.block_on(peer.join());
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, 0u);  // the end of the stream, not more data
}

TEST_F(NominationTest, TicketTableLimitsAndRelease) {
  std::vector<NominationTicket> held;
  for (std::uint32_t i = 0; i < kMaxNominationTickets; ++i) {
    // The epoch i makes each key different, and the fixed time of 1000 keeps pruning from removing
    // any.
    auto t = issue_nomination_ticket(table, dialer().fingerprint, kSession, 1, i, 0, 1000);
    ASSERT_TRUE(t);
    held.push_back(std::move(*t));
  }
  // Epoch 999 is a new key, so the cap of 64 is what refuses it.
  auto full = issue_nomination_ticket(table, dialer().fingerprint, kSession, 1, 999, 0, 1000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "nomination ticket超限或重复");
  held.pop_back();  // releasing a handle removes its key
  EXPECT_EQ(table->size(), kMaxNominationTickets - 1);
  // One slot is free again, so this failure comes from the duplicate key: epoch 0 is still held.
  auto dup = issue_nomination_ticket(table, dialer().fingerprint, kSession, 1, 0, 0, 1000);
  EXPECT_FALSE(dup);
  // All expire 30 s later and are pruned by the next issue.
  auto later = issue_nomination_ticket(table, dialer().fingerprint, kSession, 1, 0, 0, 1000 + kNominationTicketMs);
  EXPECT_TRUE(later);
  // At 31000 the remaining 63 tickets, which expire at 31000, are pruned, leaving the new one.
  EXPECT_EQ(table->size(), 1u);
}

}  // namespace
}  // namespace linkrill::puncher
