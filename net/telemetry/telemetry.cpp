/*
 * Counts connect attempts from begin to end and turns the totals into a snapshot and JSON text.
 * begin_connect_session counts the start and hands out a ConnectSession that owns its record;
 * stages and outcome are written there without a lock. finalize_session takes the record out of
 * the session, adds it to the counters and moves it into the bounded history. A session destroyed
 * or assigned over before that is finalized as Cancelled. Counters and history live in one
 * RecorderState, shared by copies of the telemetry handle and guarded by its mutex.
 */
#include "net/telemetry/telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/common/hash.hpp"

namespace linkrill::telemetry {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest value, since wrapping to 0 would make the totals and shares meaningless.
// The caller holds the recorder's mutex.
void bump(std::uint64_t& counter) {
  if (counter != kMax) ++counter;
}

// Rounds down, so 4'000'500 ns gives 4'000 us. Negative durations become 0 before the cast, which
// would otherwise turn them into huge unsigned values.
std::uint64_t micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000;
}

// Indexed by the numeric value of ConnectOutcome, so the order must match the enum; the JSON also
// writes it out as outcome_order.
constexpr std::array<std::string_view, kOutcomeCount> kOutcomeNames = {
    "ApplicationReady", "Offline", "AuthorizationRefused", "Configuration",
    "Timeout",          "Network", "Cancelled",            "Unclassified",
};

}  // namespace

// The mutex guards both the history and the counters. Sessions hold this state through a
// shared_ptr, so it outlives the telemetry handle they were begun from if need be.
struct RecorderState {
  std::mutex mutex;
  std::deque<SessionRecord> history;
  TelemetryCounters counters;
};

std::string_view outcome_name(ConnectOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  return i < kOutcomeCount ? kOutcomeNames[i] : "Unclassified";
}

// A null clock falls back to the real one, because sessions use the clock without checking it.
ConnectionTelemetry telemetry_new(std::shared_ptr<const Clock> clock, std::size_t history_capacity) {
  return ConnectionTelemetry{std::make_shared<RecorderState>(), history_capacity,
                             clock ? std::move(clock) : real_clock()};
}

ConnectSession::ConnectSession(SessionRecord record, std::chrono::steady_clock::time_point started,
                               ConnectionTelemetry recorder)
    : record_(std::move(record)), started_(started), recorder_(std::move(recorder)) {}

// Moving from an optional leaves it engaged, so exchange empties it explicitly; otherwise the
// source's destructor would count the same attempt again. The source also gives up its clock and
// state, so session_elapsed must not be called on it afterwards.
ConnectSession::ConnectSession(ConnectSession&& other) noexcept
    : record_(std::exchange(other.record_, std::nullopt)),
      started_(other.started_),
      recorder_(std::move(other.recorder_)) {}

ConnectSession& ConnectSession::operator=(ConnectSession&& other) noexcept {
  if (this != &other) {
    // The attempt held so far ends here, while recorder_ still points to the recorder that counted
    // its start.
    finalize_as_cancelled();
    record_ = std::exchange(other.record_, std::nullopt);
    started_ = other.started_;
    recorder_ = std::move(other.recorder_);
  }
  return *this;
}

ConnectSession::~ConnectSession() { finalize_as_cancelled(); }

void ConnectSession::set_outcome(ConnectOutcome outcome) {
  if (!record_) return;
  record_->outcome = outcome;
  record_->finalize_pending = 1;
}

// Overwrites an outcome that was set but not yet finalized: a session marked ApplicationReady and
// then dropped counts as Cancelled.
void ConnectSession::finalize_as_cancelled() {
  if (!record_) return;
  set_outcome(ConnectOutcome::Cancelled);
  finalize_session(*this);
}

ConnectSession begin_connect_session(const ConnectionTelemetry& telemetry, std::optional<OnlineWindow> window) {
  const auto now = telemetry.clock->monotonic();
  SessionRecord record;
  record.id = to_hex(random_array<16>());
  record.stages.reserve(6);
  // The window is half open: an attempt begun exactly at its end is outside. The flag is fixed
  // here, so a later success counts toward the same group as its start.
  record.in_window = window && now >= window->start && now < window->end ? 1 : 0;
  {
    std::lock_guard lock(telemetry.state->mutex);
    bump(telemetry.state->counters.product_sessions);
    if (record.in_window) bump(telemetry.state->counters.online_sessions);
  }
  return ConnectSession(std::move(record), now, telemetry);
}

// Needs only the clock and the start time, so it still works once the record is gone;
// finalize_session relies on that.
std::chrono::nanoseconds session_elapsed(const ConnectSession& session) {
  return session.recorder_.clock->monotonic() - session.started_;
}

void record_stage(ConnectSession& session, std::uint8_t stage, std::chrono::nanoseconds start,
                  std::chrono::nanoseconds end, std::chrono::nanoseconds budget) {
  SessionRecord* r = session.record();
  // The null test comes first, so a moved-from session never reaches session_elapsed and its
  // missing clock.
  if (r == nullptr || start > end || end > session_elapsed(session)) return;
  const StageEntry entry{micros(start), micros(end), micros(budget), stage};
  // Keeps one entry per stage id; a repeated stage keeps its first position in the list.
  auto same = std::find_if(r->stages.begin(), r->stages.end(), [&](const StageEntry& e) { return e.stage == stage; });
  if (same != r->stages.end()) {
    *same = entry;
  } else {
    r->stages.push_back(entry);
  }
}

bool finalize_session(ConnectSession& session) {
  if (!session.record_) return false;
  // Emptying the optional first makes a second call, or the destructor, find nothing left to
  // count.
  SessionRecord record = std::move(*std::exchange(session.record_, std::nullopt));
  // Measured before taking the lock, so waiting for the mutex does not add to the latency.
  record.total_latency_us = micros(session_elapsed(session));
  RecorderState& state = *session.recorder_.state;
  std::lock_guard lock(state.mutex);
  TelemetryCounters& s = state.counters;
  bump(s.finalized_sessions);
  // A value outside the enum falls into the last slot, Unclassified, instead of indexing past the
  // array.
  bump(s.outcome_counts[std::min(static_cast<std::size_t>(record.outcome), kOutcomeCount - 1)]);
  if (record.outcome == ConnectOutcome::ApplicationReady) {
    bump(s.product_successes);
    if (record.first_attempt == 1) bump(s.product_first_attempt_successes);
    if (record.in_window == 1) {
      bump(s.online_successes);
      if (record.first_attempt == 1) bump(s.online_first_attempt_successes);
    }
  }
  const std::size_t capacity = session.recorder_.history_capacity;
  // With capacity 0 the size test in the loop would hold even for an empty deque and pop from it,
  // so that case is skipped and only the counters change.
  if (capacity != 0) {
    while (state.history.size() >= capacity) state.history.pop_front();
    state.history.push_back(std::move(record));
  }
  return true;
}

// Only set_outcome raises the flag, so an attempt without a known outcome stays open.
void finalize_if_pending(ConnectSession& session) {
  const SessionRecord* r = session.record();
  if (r != nullptr && r->finalize_pending != 0) finalize_session(session);
}

LatencySummary latency_percentiles(std::vector<std::uint64_t> samples) {
  LatencySummary out;
  out.sample_count = samples.size();
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  // For four samples p = 0.50 gives rank 2, index 1, and p = 0.95 gives ceil(3.8) = 4, index 3.
  // The clamp keeps the rank within 1..n whatever the floating-point product yields.
  auto rank = [&](double p) {
    auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(r, 1, samples.size()) - 1];
  };
  out.p50_us = rank(0.50);
  out.p95_us = rank(0.95);
  out.p99_us = rank(0.99);
  return out;
}

// The percentiles are also sorted under the lock, so begins and finalizations wait meanwhile; the
// history's capacity bounds that work.
TelemetrySnapshot collect_snapshot(const ConnectionTelemetry& telemetry) {
  RecorderState& s = *telemetry.state;
  std::lock_guard lock(s.mutex);
  TelemetrySnapshot out;
  out.counters = s.counters;
  out.retained_sessions = s.history.size();
  out.history_capacity = telemetry.history_capacity;
  std::vector<std::uint64_t> all, ready;
  all.reserve(s.history.size());
  for (const auto& r : s.history) {
    all.push_back(r.total_latency_us);
    if (r.outcome == ConnectOutcome::ApplicationReady) ready.push_back(r.total_latency_us);
  }
  out.all_finalized = latency_percentiles(std::move(all));
  out.application_ready = latency_percentiles(std::move(ready));
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

// Without sessions the rate is null rather than a division by zero, which keeps "no data" apart
// from a true 0.0.
Json rate(std::uint64_t successes, std::uint64_t sessions) {
  Json o;
  o["successes"] = successes;
  o["sessions"] = sessions;
  o["rate"] = sessions == 0 ? Json(nullptr) : Json(static_cast<double>(successes) / static_cast<double>(sessions));
  return o;
}

Json latency(const LatencySummary& l) {
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json o;
  o["sample_count"] = l.sample_count;
  o["method"] = "nearest-rank: ceil(p*n), 1-based";
  o["p50_us"] = opt(l.p50_us);
  o["p95_us"] = opt(l.p95_us);
  o["p99_us"] = opt(l.p99_us);
  return o;
}

}  // namespace

std::vector<SessionRecord> history_records(const ConnectionTelemetry& telemetry) {
  RecorderState& s = *telemetry.state;
  std::lock_guard lock(s.mutex);
  // Copies are made while the lock is held, since a reference into the deque could be popped by
  // the next finalization.
  return {s.history.begin(), s.history.end()};
}

std::string telemetry_snapshot(const ConnectionTelemetry& telemetry) {
  const TelemetrySnapshot snap = collect_snapshot(telemetry);
  const TelemetryCounters& s = snap.counters;
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // text.
  Json j;
  j["schema_version"] = 2;
  j["product_first_attempt"] = rate(s.product_first_attempt_successes, s.product_sessions);
  j["product_total"] = rate(s.product_successes, s.product_sessions);
  j["online_first_attempt"] = rate(s.online_first_attempt_successes, s.online_sessions);
  j["online_total"] = rate(s.online_successes, s.online_sessions);
  j["finalized_sessions"] = s.finalized_sessions;
  // Begun minus finalized; the comparison keeps the unsigned subtraction from wrapping.
  j["active_sessions"] = s.product_sessions > s.finalized_sessions ? s.product_sessions - s.finalized_sessions : 0;
  j["outcomes"] = s.outcome_counts;
  Json order = Json::array();
  for (auto name : kOutcomeNames) order.push_back(std::string(name));
  j["outcome_order"] = std::move(order);
  j["retained_sessions"] = snap.retained_sessions;
  j["history_capacity"] = snap.history_capacity;
  j["latency_scope"] =
      "bounded most-recent finalized sessions; all outcomes, including cancelled; success subset separately";
  j["all_finalized_latency"] = latency(snap.all_finalized);
  j["application_ready_latency"] = latency(snap.application_ready);
  return j.dump(2);
}

}  // namespace linkrill::telemetry
