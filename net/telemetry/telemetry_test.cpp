/*
 * Tests the connect statistics through their public functions, mostly by reading back the JSON
 * snapshot. The fixture drives a recorder with a manual clock, so latencies are exact numbers and
 * no test sleeps. Covered are the empty snapshot, counts and shares, the online window's edges,
 * single finalization, history eviction, percentile ranks and the rules for stage entries.
 */
#include "net/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace linkrill::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Telemetry : public ::testing::Test {
 protected:
  // Declared before the recorder because members initialize in this order and telemetry_new takes
  // the clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ConnectionTelemetry t = telemetry_new(clock);

  // One attempt of `took` that ends with `outcome`.
  void attempt(std::chrono::microseconds took, ConnectOutcome outcome, bool first = false) {
    auto s = begin_connect_session(t);
    clock->advance(took);
    // Has to be set before finalizing, which reads it for the first-attempt counters and then
    // leaves record() null.
    s.record()->first_attempt = first ? 1 : 0;
    s.set_outcome(outcome);
    finalize_if_pending(s);
  }
  json snapshot() { return json::parse(telemetry_snapshot(t)); }
};

TEST_F(Telemetry, EmptyRecorder) {
  const std::string text = telemetry_snapshot(t);
  EXPECT_NE(text.find("{\n  \"schema_version\": 2,\n  \"product_first_attempt\": {\n    \"successes\": 0"),
            std::string::npos)
      << text;
  json j = json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Parsed back the keys sort; the text keeps the documented order.
  std::size_t last = 0;
  for (const char* k : {"schema_version", "product_first_attempt", "product_total", "online_first_attempt",
                        "online_total", "finalized_sessions", "active_sessions", "outcomes", "outcome_order",
                        "retained_sessions", "history_capacity", "latency_scope", "all_finalized_latency",
                        "application_ready_latency"}) {
    // The quotes around the name make this match a whole key rather than part of a longer one.
    auto at = text.find(std::string("\"") + k + "\"");
    ASSERT_NE(at, std::string::npos) << k;
    // The text starts with a brace, a newline and two spaces, so the first key stands at offset 4,
    // already above the initial 0.
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(keys.size(), 14u);
  for (const char* k : {"product_first_attempt", "product_total", "online_first_attempt", "online_total"}) {
    EXPECT_TRUE(j[k]["rate"].is_null()) << k;
    EXPECT_EQ(j[k]["sessions"], 0);
  }
  for (const char* k : {"all_finalized_latency", "application_ready_latency"}) {
    EXPECT_EQ(j[k]["sample_count"], 0);
    EXPECT_EQ(j[k]["method"], "nearest-rank: ceil(p*n), 1-based");
    EXPECT_TRUE(j[k]["p50_us"].is_null() && j[k]["p95_us"].is_null() && j[k]["p99_us"].is_null());
  }
  EXPECT_EQ(j["active_sessions"], 0);
  EXPECT_EQ(j["history_capacity"], 256);
  EXPECT_EQ(j["outcomes"], json::array({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(j["outcome_order"], json::array({"ApplicationReady", "Offline", "AuthorizationRefused", "Configuration",
                                             "Timeout", "Network", "Cancelled", "Unclassified"}));
}

TEST_F(Telemetry, CountsSharesAndLatencies) {
  {
    auto open = begin_connect_session(t);
    json j = snapshot();
    EXPECT_EQ(j["active_sessions"], 1);
    EXPECT_EQ(j["product_total"], json({{"successes", 0}, {"sessions", 1}, {"rate", 0.0}}));
    // Checked in the text as well, because the parsed comparison treats an integer 0 and 0.0 as
    // equal.
    EXPECT_NE(telemetry_snapshot(t).find("\"rate\": 0.0"), std::string::npos);
    EXPECT_EQ(open.record()->id.size(), 32u);
    EXPECT_EQ(open.record()->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    clock->advance(50us);
  }  // dropped unfinalized: a cancelled attempt of 50 us
  attempt(10us, ConnectOutcome::ApplicationReady, true);
  attempt(20us, ConnectOutcome::ApplicationReady);
  attempt(30us, ConnectOutcome::Timeout);
  attempt(40us, ConnectOutcome::ApplicationReady, true);

  json j = snapshot();
  EXPECT_EQ(j["finalized_sessions"], 5);
  EXPECT_EQ(j["active_sessions"], 0);
  // By index: three ApplicationReady at 0, one Timeout at 4, and at 6 the Cancelled one from the
  // dropped session.
  EXPECT_EQ(j["outcomes"], json::array({3, 0, 0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(j["product_first_attempt"], json({{"successes", 2}, {"sessions", 5}, {"rate", 0.4}}));
  EXPECT_EQ(j["product_total"], json({{"successes", 3}, {"sessions", 5}, {"rate", 0.6}}));
  EXPECT_TRUE(j["online_total"]["rate"].is_null());  // no window given
  EXPECT_EQ(j["retained_sessions"], 5);
  // 10, 20, 30, 40, 50: ranks ceil(2.5)=3, ceil(4.75)=5, ceil(4.95)=5.
  EXPECT_EQ(j["all_finalized_latency"]["sample_count"], 5);
  EXPECT_EQ(j["all_finalized_latency"]["p50_us"], 30);
  EXPECT_EQ(j["all_finalized_latency"]["p99_us"], 50);
  // The cancelled drop is not among the successes: 10, 20, 40.
  EXPECT_EQ(j["application_ready_latency"]["sample_count"], 3);
  // Three samples give ceil(1.5) = 2, the 20, and ceil(2.85) = 3, the 40.
  EXPECT_EQ(j["application_ready_latency"]["p50_us"], 20);
  EXPECT_EQ(j["application_ready_latency"]["p95_us"], 40);
}

TEST_F(Telemetry, OnlineWindow) {
  const auto now = clock->monotonic();
  // The clock stands still, so the three windows test the edges: a start equal to now is inside,
  // an end equal to now is outside, and a window still to come is outside.
  auto inside = begin_connect_session(t, OnlineWindow{now, now + 1s});
  auto at_end = begin_connect_session(t, OnlineWindow{now - 1s, now});
  auto before = begin_connect_session(t, OnlineWindow{now + 1s, now + 2s});
  inside.record()->first_attempt = 1;
  inside.set_outcome(ConnectOutcome::ApplicationReady);
  at_end.set_outcome(ConnectOutcome::ApplicationReady);
  EXPECT_TRUE(finalize_session(inside));
  EXPECT_TRUE(finalize_session(at_end));
  json j = snapshot();
  // The success at the window's end is missing here and counts only toward the product figures.
  EXPECT_EQ(j["online_total"], json({{"successes", 1}, {"sessions", 1}, {"rate", 1.0}}));
  EXPECT_EQ(j["online_first_attempt"]["successes"], 1);
  // The attempt named before is still open, yet it is included, since sessions are counted when
  // they begin.
  EXPECT_EQ(j["product_total"]["sessions"], 3);
}

TEST_F(Telemetry, FinalizingTwiceCountsOnce) {
  auto s = begin_connect_session(t);
  s.set_outcome(ConnectOutcome::Network);
  EXPECT_TRUE(finalize_session(s));
  EXPECT_FALSE(finalize_session(s));
  finalize_if_pending(s);
  EXPECT_EQ(s.record(), nullptr);
  // Neither moving a finalized session nor destroying the moved copies may count anything; a stray
  // drop would show up as Cancelled at index 6 below.
  auto moved = std::move(s);
  { auto gone = std::move(moved); }
  json j = snapshot();
  EXPECT_EQ(j["finalized_sessions"], 1);
  EXPECT_EQ(j["outcomes"][5], 1);
  EXPECT_EQ(j["outcomes"][6], 0);

  auto unmarked = begin_connect_session(t);
  finalize_if_pending(unmarked);  // nothing set: stays open
  EXPECT_NE(unmarked.record(), nullptr);
}

TEST_F(Telemetry, HistoryKeepsTheLatest256) {
  attempt(1'000'000us, ConnectOutcome::ApplicationReady);  // pushed out below
  for (int i = 0; i < 256; ++i) attempt(10us, ConnectOutcome::ApplicationReady);
  json j = snapshot();
  // The counters cover all 257 attempts, while the history and its latencies cover only the 256
  // still held.
  EXPECT_EQ(j["finalized_sessions"], 257);
  EXPECT_EQ(j["product_total"]["successes"], 257);
  EXPECT_EQ(j["retained_sessions"], 256);
  EXPECT_EQ(j["all_finalized_latency"]["sample_count"], 256);
  EXPECT_EQ(j["all_finalized_latency"]["p99_us"], 10);

  // With capacity 0 the dropped session is still counted but no record is kept.
  auto none = telemetry_new(clock, 0);
  { auto s = begin_connect_session(none); }
  EXPECT_EQ(collect_snapshot(none).retained_sessions, 0u);
  EXPECT_EQ(collect_snapshot(none).counters.finalized_sessions, 1u);
}

TEST(LatencyPercentiles, NearestRank) {
  // Unsorted on purpose: the ranks 2, 4 and 4 refer to the sorted order 10, 20, 30, 40.
  auto four = latency_percentiles({40, 10, 30, 20});
  EXPECT_EQ(four.sample_count, 4u);
  EXPECT_EQ(four.p50_us, 20u);
  EXPECT_EQ(four.p95_us, 40u);
  EXPECT_EQ(four.p99_us, 40u);
  // With one sample each percentile has rank 1, because ceil lifts even 0.5 to 1.
  auto one = latency_percentiles({7});
  EXPECT_EQ(one.p50_us, 7u);
  EXPECT_EQ(one.p99_us, 7u);
  // No samples leave the percentile unset rather than 0, which would read as a real latency.
  EXPECT_FALSE(latency_percentiles({}).p50_us);
}

TEST_F(Telemetry, Stages) {
  auto s = begin_connect_session(t);
  clock->advance(10ms);
  record_stage(s, 1, 1ms, 2ms, 30s);
  // Ends exactly at the elapsed 10 ms and is accepted, as only a later end is refused.
  record_stage(s, 2, 0ms, 10ms, 30s);
  record_stage(s, 1, 3ms, 4'000'500ns, 30s);  // same id: overwritten in place
  record_stage(s, 3, 5ms, 4ms, 30s);          // start after end
  record_stage(s, 4, 1ms, 11ms, 30s);         // beyond the elapsed time
  // Refers into the session's own record, so it must not be used after finalize_session below.
  const auto& st = s.record()->stages;
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].stage, 1);
  EXPECT_EQ(st[0].start_us, 3'000u);
  // The extra 500 ns are cut off, not rounded up.
  EXPECT_EQ(st[0].end_us, 4'000u);
  EXPECT_EQ(st[0].budget_us, 30'000'000u);
  EXPECT_EQ(st[1].stage, 2);
  // Recording stages takes no time on the manual clock, so only the single advance shows.
  EXPECT_EQ(session_elapsed(s), 10ms);
  finalize_session(s);
  record_stage(s, 5, 0ms, 1ms, 1s);  // finalized: nothing happens
  EXPECT_EQ(s.record(), nullptr);
}

}  // namespace
}  // namespace linkrill::telemetry
