/*
 * Checks the push record's wire bytes, the subscriber's acceptance limits and the result the
 * pushing side draws from an acknowledgement. The first three tests call encoders and predicates
 * directly; PushTest::push() spawns a subscriber on one end of an in-memory connection while
 * serve_reliable_signal runs on the other, so an acknowledgement frame given to it can be followed
 * to true, false or an error.
 */
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/proto/hub_push.hpp"

#include <gtest/gtest.h>

#include "net/common/hash.hpp"
#include "net/proto/memory_stream.hpp"

namespace linkrill::proto {
namespace {

using namespace std::chrono_literals;

TEST(HubPush, GoldenBytes) {
  // An 8-byte little-endian length of 3, the bytes of "abc", then 01 for true.
  EXPECT_EQ(to_hex(*encode_to_vec(SignalAck{"abc", true})), "0300000000000000616263" "01");
  auto push = *encode_to_vec(SignalPushV2{});
  // Eight raw magic bytes, then 8 each for the two empty strings' lengths, the empty payload's
  // length and expires_at: 5 * 8 = 40.
  EXPECT_EQ(push.size(), 40u);
  EXPECT_EQ(std::string(push.begin(), push.begin() + 8), "SIGV2ACK");
  auto bad = *encode_to_vec(SignalAck{"abc", true});
  bad.back() = 2;
  EXPECT_FALSE(decode_record<SignalAck>(bad));
}

TEST(HubPush, ClassifiesAckedAndLegacyFrames) {
  ReliableSignal s{"id-1", "anon", {1, 2, 3}, 99};
  auto acked = classify_push_frame(*encode_to_vec(SignalPushV2{kSignalPushMagic, s}));
  ASSERT_TRUE(acked && acked->acked);
  EXPECT_EQ(acked->acked->message, s);
  // A legacy frame opens with the 8-byte length of `from`, here 4 for "anon", so it does not match
  // the magic.
  auto legacy = classify_push_frame(*encode_to_vec(SignalMsg{"anon", {4}}));
  ASSERT_TRUE(legacy && legacy->legacy);
  EXPECT_EQ(legacy->legacy->payload, Bytes{4});
}

TEST(HubPush, AcceptanceWindow) {
  const std::uint64_t now = 1000;
  struct Row {
    std::string id;
    std::size_t payload;
    std::uint64_t expires;
    bool ok;
  };
  // With now at 1000, expiries from 1001 to 1121 pass, while 1000 and 1122 fail.
  const Row rows[] = {
      {"a", 0, now + 1, true},        {"", 0, now + 10, false},          {std::string(128, 'x'), 0, now + 10, true},
      {std::string(129, 'x'), 0, now + 10, false}, {"a", 65'536, now + 10, true}, {"a", 65'537, now + 10, false},
      {"a", 0, now, false},           {"a", 0, now + 121, true},         {"a", 0, now + 122, false},
  };
  const std::string node(64, 'a');
  for (const auto& r : rows) {
    ReliableSignal s{r.id, node, Bytes(r.payload), r.expires};
    EXPECT_EQ(push_acceptable(s, now), r.ok) << r.id.size() << " " << r.payload << " " << r.expires;
  }
  // `from` is taken only as a canonical NodeID: never a text of any size a
  // hub cares to send, which the subscriber would copy into its caches.
  std::string upper = node;
  upper[0] = 'A';
  for (const std::string& from : {std::string("anon"), std::string(63, 'a'), std::string(65, 'a'), upper,
                                  std::string(4u << 20, 'a')}) {
    EXPECT_FALSE(push_acceptable(ReliableSignal{"a", from, {}, now + 10}, now)) << from.size();
    EXPECT_FALSE(legacy_signal_shape_ok(SignalMsg{from, {}})) << from.size();
  }
  EXPECT_TRUE(legacy_signal_shape_ok(SignalMsg{node, Bytes(65'536)}));
  EXPECT_FALSE(legacy_signal_shape_ok(SignalMsg{node, Bytes(65'537)}));
}

class PushTest : public ::testing::Test {
 protected:
  Runtime rt{2};

  // The hub pushes `s`; the subscriber answers with `ack` (or not at all).
  Result<bool> push(const ReliableSignal& s, std::optional<Bytes> ack_frame) {
    auto [hub, sub] = memory_connection_pair();
    auto subscriber = spawn(rt.executor(), [](std::shared_ptr<MemoryConnection> c, std::optional<Bytes> ack) -> Task<Result<void>> {
      LR_CO_TRY_ASSIGN(auto st, co_await c->accept_bi());
      LR_CO_TRY_ASSIGN(Bytes frame, co_await read_frame(*st.recv));
      LR_CO_TRY(classify_push_frame(frame));
      // Sleeping keeps st open beyond the 100 ms read deadline; returning at once would finish the
      // send half and produce an early end instead of a time-out.
      if (!ack) {
        LR_CO_TRY(co_await sleep_for(5s));
        co_return Result<void>{};
      }
      LR_CO_TRY(co_await write_frame(*st.send, *ack));
      co_return co_await st.send->finish();
    }(sub, ack_frame));
    auto r = rt.block_on(serve_reliable_signal(*hub, s, FrameDeadlines{1s, 100ms}));
    // Without the abort, the silent case would sit in join() for the rest of the 5 s.
    subscriber.abort();
    (void)rt.block_on(subscriber.join());
    return r;
  }
};

TEST_F(PushTest, ResultFollowsTheAcknowledgement) {
  ReliableSignal s{"sig-1", "anon", {7}, 123};
  EXPECT_EQ(push(s, *encode_to_vec(SignalAck{"sig-1", true})), true);
  EXPECT_EQ(push(s, *encode_to_vec(SignalAck{"sig-1", false})), false);
  // An acceptance that names another id counts as not delivered, whereas the undecodable answer
  // below is an error.
  EXPECT_EQ(push(s, *encode_to_vec(SignalAck{"sig-2", true})), false);
  Bytes bad = *encode_to_vec(SignalAck{"sig-1", true});
  bad.back() = 2;
  EXPECT_FALSE(push(s, bad));
  auto silent = push(s, std::nullopt);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "控制帧读取超时");
}

TEST_F(PushTest, SubscriberAnswersWithTimedAck) {
  auto [a, b] = memory_duplex();
  auto r = rt.block_on(send_signal_ack_timed(*a.send, SignalAck{"abc", true}));
  ASSERT_TRUE(r);
  auto back = rt.block_on(read_frame_timed<SignalAck>(*b.recv));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "abc");
  EXPECT_TRUE(back->accepted);
}

}  // namespace
}  // namespace linkrill::proto
