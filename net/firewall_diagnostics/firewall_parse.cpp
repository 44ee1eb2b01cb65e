/*
 * Turns the text printed by the firewall script into a FirewallReport, or into an error key. The
 * program path is checked first, then the output size, the JSON syntax, the exact shape, the
 * record counts and the profile names. A snapshot that passes all of these is then filtered down
 * to the program's own rules and its findings. Shape errors travel as an exception among the
 * readers and are caught in parse_firewall_output.
 */
#include <algorithm>
#include <initializer_list>

#include "net/common/json.hpp"
#include "net/firewall_diagnostics/firewall_diagnostics.hpp"

namespace linkrill::firewall_diagnostics {

namespace {

// Any shape error while reading the snapshot; the caller turns it into the key.
struct Invalid {};

void require_only_keys(const json& object, std::initializer_list<std::string_view> names) {
  // items() on an array yields its indexes as keys, so without this test an empty array would pass
  // the loop below.
  if (!object.is_object()) throw Invalid{};
  // Refuses unknown keys but not missing ones; those are caught later by required().
  for (const auto& [k, v] : object.items())
    if (std::find(names.begin(), names.end(), k) == names.end()) throw Invalid{};
}

const json& required(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Invalid{};
  return *it;
}

std::string text(const json& object, const char* name) {
  const json& v = required(object, name);
  if (!v.is_string()) throw Invalid{};
  return v.get<std::string>();
}

bool boolean(const json& object, const char* name) {
  const json& v = required(object, name);
  if (!v.is_boolean()) throw Invalid{};
  return v.get<bool>();
}

// Missing and null both mean absent.
std::optional<bool> optional_boolean(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw Invalid{};
  return it->get<bool>();
}

Profile read_profile(const json& v) {
  require_only_keys(v, {"name", "enabled", "allow_local_rules", "allow_inbound_rules", "default_inbound"});
  return {text(v, "name"), boolean(v, "enabled"), optional_boolean(v, "allow_local_rules"),
          optional_boolean(v, "allow_inbound_rules"), text(v, "default_inbound")};
}

Rule read_rule(const json& v) {
  require_only_keys(v, {"program", "enabled", "direction", "action", "profile", "protocol", "policy_source"});
  return {text(v, "program"), boolean(v, "enabled"), text(v, "direction"), text(v, "action"),
          text(v, "profile"),  text(v, "protocol"), text(v, "policy_source")};
}

Snapshot read_snapshot(const json& v) {
  require_only_keys(v, {"profiles", "rules", "error"});
  const json& profiles = required(v, "profiles");
  const json& rules = required(v, "rules");
  if (!profiles.is_array() || !rules.is_array()) throw Invalid{};
  Snapshot s;
  for (const json& p : profiles) s.profiles.push_back(read_profile(p));
  for (const json& r : rules) s.rules.push_back(read_rule(r));
  // Missing and null mean the script reported no error, and any other non-string value is a shape
  // error.
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) throw Invalid{};
    s.error = it->get<std::string>();
  }
  return s;
}

bool valid_profile_set(const std::vector<Profile>& profiles) {
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const std::string& n = profiles[i].name;
    if (n != "Domain" && n != "Public" && n != "Private") return false;
    // Looks only at earlier entries, so a second "Public" is caught when its own turn comes. An
    // empty list passes, which is what the script prints when it fails.
    for (std::size_t j = 0; j < i; ++j)
      if (profiles[j].name == n) return false;
  }
  return true;
}

}  // namespace

Result<FirewallReport> parse_firewall_output(std::string_view program, std::string_view output) {
  LR_TRY_ASSIGN(std::string normalised, check_program_path(program));
  if (output.size() > kOutputCap) return fail(ErrorKind::InvalidData, "output_limit");
  // The shared reader skips byte order marks; this output must not carry one.
  auto parsed = parse_strict_json(output);
  if (!parsed || skip_byte_order_marks(output).size() != output.size()) return fail(ErrorKind::InvalidData, "invalid_firewall_json");
  Snapshot snapshot;
  try {
    snapshot = read_snapshot(*parsed);
  } catch (const Invalid&) {
    return fail(ErrorKind::InvalidData, "invalid_firewall_json");
  }
  // The count is bounded before valid_profile_set compares the names pairwise.
  if (snapshot.profiles.size() > kMaxProfiles || snapshot.rules.size() > kMaxRules)
    return fail(ErrorKind::InvalidData, "record_limit");
  if (!valid_profile_set(snapshot.profiles)) return fail(ErrorKind::InvalidData, "invalid_profile_set");

  FirewallReport report;
  report.program = normalised;
  for (const Profile& p : snapshot.profiles) {
    if (!p.enabled) report.disabled_profiles.push_back(p.name);
    // Comparing the optional with false holds only for a present false. An absent value is not a
    // denial, which a plain negation would make it.
    if (p.allow_local_rules == false || p.allow_inbound_rules == false)
      report.local_policy_denied_profiles.push_back(p.name);
  }
  report.exact_program_rules = filter_exact_program_rules(snapshot.rules, normalised);
  report.query_error = snapshot.error;
  // Reads snapshot.profiles, so it has to come before the move below.
  report.actionable = firewall_findings(report.query_error, report.exact_program_rules, snapshot.profiles);
  report.profiles = std::move(snapshot.profiles);
  return report;
}

}  // namespace linkrill::firewall_diagnostics
