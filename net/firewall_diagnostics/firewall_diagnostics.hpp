// Read-only diagnosis of the host firewall for one program: the program path
// check, the query run as a child process under a time limit and output caps,
// the strict reading of its one JSON line, and the report with its findings.
// Every failure is a short snake_case key (the error's text) that callers
// hand to the page unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/common/error.hpp"
#include "platform/process.hpp"

namespace linkrill::firewall_diagnostics {

inline constexpr std::size_t kMaxProgramPathBytes = 32'760;
inline constexpr std::size_t kMaxProfiles = 3;
inline constexpr std::size_t kMaxRules = 512;
inline constexpr std::size_t kOutputCap = 262'144;

struct Profile {
  std::string name;
  bool enabled = false;
  std::optional<bool> allow_local_rules;
  std::optional<bool> allow_inbound_rules;
  std::string default_inbound;
  bool operator==(const Profile&) const = default;
};

struct Rule {
  std::string program;
  bool enabled = false;
  std::string direction;
  std::string action;
  std::string profile;
  std::string protocol;
  std::string policy_source;
  bool operator==(const Rule&) const = default;
};

struct Snapshot {
  std::vector<Profile> profiles;
  std::vector<Rule> rules;
  std::optional<std::string> error;
};

struct FirewallReport {
  std::string program;
  std::vector<Profile> profiles;
  std::vector<Rule> exact_program_rules;
  std::vector<std::string> disabled_profiles;
  std::vector<std::string> local_policy_denied_profiles;
  std::optional<std::string> query_error;
  std::vector<std::string> actionable;
  std::string enterprise_override = "unknown";
  std::string udp_reachability = "unknown";
  std::string ipv6_router_policy = "unknown";
  std::string cloud_security_group = "unknown";
};

// The normalised path (slashes turned to backslashes) or a failure key.
Result<std::string> check_program_path(std::string_view path);

// The rules whose program, once it passes check_program_path, equals the
// normalised `program` ignoring ASCII letter case; input order kept.
std::vector<Rule> filter_exact_program_rules(const std::vector<Rule>& rules, std::string_view program);

std::vector<std::string> firewall_findings(const std::optional<std::string>& query_error,
                                           const std::vector<Rule>& exact_rules,
                                           const std::vector<Profile>& profiles);

// Strict reading of the query's standard output into a report.
Result<FirewallReport> parse_firewall_output(std::string_view program, std::string_view output);

nlohmann::json firewall_report_json(const FirewallReport& report);

// --- the query -------------------------------------------------------------

struct QueryTiming {
  // The child is stopped once this much time has passed since the readers
  // started (whole seconds exceeding 7, i.e. 8 s).
  std::chrono::milliseconds limit{8000};
  std::chrono::milliseconds poll{10};
  // Once the child's process group is ended, how long its output readers
  // may take to finish; a pipe still held open after that is left behind.
  std::chrono::milliseconds drain{500};
};

// The fixed diagnosis script; the examined program reaches it only through
// the environment variable P2P_DIAGNOSTIC_PROGRAM.
std::string_view firewall_query_script();

// Reads one child stream to its end or to kOutputCap + 1 bytes and closes it;
// holding more than kOutputCap bytes sets `overflow`.
Result<std::string> read_pipe_capped(platform::Fd pipe, const std::shared_ptr<std::atomic<bool>>& overflow);

// Runs the diagnosis script with the shell found under SystemRoot and reads
// its report. Blocks for up to the time limit: run it on the blocking pool.
// An error that is not one of the keys (a reader thread that cannot start)
// is an internal failure of the diagnosis.
Result<FirewallReport> run_firewall_query(std::string_view program, const QueryTiming& timing = {});

}  // namespace linkrill::firewall_diagnostics
