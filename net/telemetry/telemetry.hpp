// In-memory statistics of the manager's connect attempts: how many began,
// how each ended, how long it took and what share succeeded, with a bounded
// history of finished attempts and a JSON snapshot for the page. Nothing is
// written to disk or sent anywhere.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/clock.hpp"

namespace linkrill::telemetry {

// The order is the JSON order.
enum class ConnectOutcome : std::uint8_t {
  ApplicationReady,
  Offline,
  AuthorizationRefused,
  Configuration,
  Timeout,
  Network,
  Cancelled,
  Unclassified,
};
inline constexpr std::size_t kOutcomeCount = 8;
std::string_view outcome_name(ConnectOutcome outcome);

inline constexpr std::size_t kHistoryCapacity = 256;

// Times in microseconds since the attempt began; `budget_us` is the caller's
// third value (the connect attempt's whole budget).
struct StageEntry {
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  std::uint64_t budget_us = 0;
  std::uint8_t stage = 0;
};

struct SessionRecord {
  std::string id;  // 32 lower-case hex digits
  std::vector<StageEntry> stages;
  std::uint64_t total_latency_us = 0;  // set when finalized
  std::uint8_t in_window = 0;
  std::uint64_t attempt_count = 1;
  std::uint8_t first_attempt = 0;
  std::uint8_t family = 2;  // 0 IPv4, 1 IPv6, 2 not known
  std::uint64_t probe_count = 0;
  ConnectOutcome outcome = ConnectOutcome::Cancelled;
  std::uint8_t finalize_pending = 0;
};

struct RecorderState;

// A shared handle: copies count into one recorder.
struct ConnectionTelemetry {
  std::shared_ptr<RecorderState> state;
  std::size_t history_capacity = kHistoryCapacity;
  std::shared_ptr<const Clock> clock;
};

ConnectionTelemetry telemetry_new(std::shared_ptr<const Clock> clock = real_clock(),
                                  std::size_t history_capacity = kHistoryCapacity);

// An attempt begun inside [start, end) counts toward the online figures.
struct OnlineWindow {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// One attempt's record, owned by the attempt. Dropping it unfinalized counts
// it as Cancelled. Once finalized its contents live in the history and every
// further operation on it does nothing.
class ConnectSession {
 public:
  ConnectSession(ConnectSession&& other) noexcept;
  ConnectSession& operator=(ConnectSession&& other) noexcept;
  ConnectSession(const ConnectSession&) = delete;
  ConnectSession& operator=(const ConnectSession&) = delete;
  ~ConnectSession();

  // The record while the attempt runs; null once finalized.
  SessionRecord* record() { return record_ ? &*record_ : nullptr; }
  const SessionRecord* record() const { return record_ ? &*record_ : nullptr; }

  // The real outcome, and finalize-pending with it.
  void set_outcome(ConnectOutcome outcome);

 private:
  friend ConnectSession begin_connect_session(const ConnectionTelemetry&, std::optional<OnlineWindow>);
  friend std::chrono::nanoseconds session_elapsed(const ConnectSession&);
  friend bool finalize_session(ConnectSession&);
  ConnectSession(SessionRecord record, std::chrono::steady_clock::time_point started, ConnectionTelemetry recorder);
  void finalize_as_cancelled();

  std::optional<SessionRecord> record_;
  std::chrono::steady_clock::time_point started_;
  ConnectionTelemetry recorder_;
};

ConnectSession begin_connect_session(const ConnectionTelemetry& telemetry, std::optional<OnlineWindow> window = {});

// Ignored when start is after end, end lies beyond the time elapsed, or the
// session is finalized. An entry with the same stage id is overwritten.
void record_stage(ConnectSession& session, std::uint8_t stage, std::chrono::nanoseconds start,
                  std::chrono::nanoseconds end, std::chrono::nanoseconds budget);

std::chrono::nanoseconds session_elapsed(const ConnectSession& session);

// True when this call finalized the session.
bool finalize_session(ConnectSession& session);
void finalize_if_pending(ConnectSession& session);

struct LatencySummary {
  std::uint64_t sample_count = 0;
  std::optional<std::uint64_t> p50_us, p95_us, p99_us;
};

// Nearest rank: the sample at 1-based rank ceil(p * n) of the sorted samples.
LatencySummary latency_percentiles(std::vector<std::uint64_t> samples);

// The recorder's counters; each saturates instead of wrapping.
struct TelemetryCounters {
  std::uint64_t product_sessions = 0;
  std::uint64_t online_sessions = 0;
  std::uint64_t finalized_sessions = 0;
  std::uint64_t product_first_attempt_successes = 0;
  std::uint64_t product_successes = 0;
  std::uint64_t online_first_attempt_successes = 0;
  std::uint64_t online_successes = 0;
  std::array<std::uint64_t, kOutcomeCount> outcome_counts{};
};

struct TelemetrySnapshot {
  TelemetryCounters counters;
  std::uint64_t retained_sessions = 0;
  std::uint64_t history_capacity = 0;
  LatencySummary all_finalized;
  LatencySummary application_ready;
};

// Every value taken under one hold of the recorder's lock.
TelemetrySnapshot collect_snapshot(const ConnectionTelemetry& telemetry);

// Copies of the finalized records still held, oldest first.
std::vector<SessionRecord> history_records(const ConnectionTelemetry& telemetry);

// The snapshot as JSON text indented by two spaces.
std::string telemetry_snapshot(const ConnectionTelemetry& telemetry);

}  // namespace linkrill::telemetry
