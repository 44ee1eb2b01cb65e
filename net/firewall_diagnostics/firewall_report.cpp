/*
 * Checks and normalises program paths, picks the rules that belong to a program, derives the
 * findings and writes the report as JSON. check_program_path gives the backslash spelling that is
 * sent to the script and compared by the rule filter. It keeps the letter case, which only the
 * comparisons ignore. firewall_findings expects rules that have already been filtered, since it
 * does not look at their program.
 */
#include <algorithm>
#include <cstdint>

#include "net/common/utf8.hpp"
#include "net/firewall_diagnostics/firewall_diagnostics.hpp"

namespace linkrill::firewall_diagnostics {

namespace {

std::unexpected<Error> fail_key(ErrorKind kind, const char* k) { return fail(kind, k); }

// Works on ASCII alone, independent of the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal takes no end for b and would read past
  // it.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Decodes one UTF-8 sequence at `i`; false for malformed text (which a path
// turned into text can never hold, so it is refused like a control character).
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  char32_t c = 0;
  const std::size_t len = decode_utf8(s, i, c);
  if (len == 0) return false;
  cp = c;
  i += len;
  return true;
}

bool has_forbidden_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    std::uint32_t cp = 0;
    if (!next_code_point(path, i, cp)) return true;
    // Tests code points, not bytes: U+00C0 is encoded as C3 80, and a byte test would take its
    // second byte for a control character.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    // The bound keeps the cast from cutting off high bits; U+0122 would otherwise turn into 0x22,
    // the double quote.
    if (cp < 0x80 && std::string_view("\"%'*<>?|").find(static_cast<char>(cp)) != std::string_view::npos)
      return true;
  }
  return false;
}

bool is_reserved_device(std::string_view component) {
  // Windows reserves these names with an extension too, so "nul.exe" is cut to "nul" and refused.
  std::string stem(component.substr(0, component.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // Covers COM1 to COM9 and LPT1 to LPT9; "COM10" has five characters and passes.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::string> check_program_path(std::string_view path) {
  if (path.size() > kMaxProgramPathBytes || has_forbidden_character(path))
    return fail_key(ErrorKind::InvalidInput, "unsafe_program_path");
  std::string normalised(path);
  std::replace(normalised.begin(), normalised.end(), '/', '\\');
  // The size test comes first to protect the indexing. It also refuses a bare "C:\", while a
  // network path fails because it starts with a backslash.
  if (!(normalised.size() > 3 && is_ascii_letter(normalised[0]) && normalised[1] == ':' && normalised[2] == '\\'))
    return fail_key(ErrorKind::InvalidInput, "absolute_local_drive_path_required");
  std::string_view rest = std::string_view(normalised).substr(3);
  // For "Apps\Peer\peer.exe" the components start at 0, 5 and 10, and the last one has no
  // separator after it. A doubled or trailing backslash gives an empty component, which is
  // refused.
  for (std::size_t start = 0;;) {
    std::size_t end = rest.find('\\', start);
    std::string_view c = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Windows drops trailing dots and spaces, so such names would be second spellings of another
    // file. The empty test must stay first because back() needs a character.
    if (c.empty() || c == "." || c == ".." || c.back() == ' ' || c.back() == '.' ||
        c.find(':') != std::string_view::npos)
      return fail_key(ErrorKind::InvalidInput, "ambiguous_path_component");
    if (is_reserved_device(c)) return fail_key(ErrorKind::InvalidInput, "reserved_device_component");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!(normalised.size() >= 4 && equal_ignore_ascii_case(std::string_view(normalised).substr(normalised.size() - 4), ".exe")))
    return fail_key(ErrorKind::InvalidInput, "exe_required");
  return normalised;
}

std::vector<Rule> filter_exact_program_rules(const std::vector<Rule>& rules, std::string_view program) {
  std::vector<Rule> out;
  for (const Rule& rule : rules) {
    // A rule whose program fails the path check, such as one with a % variable, is left out
    // without an error. The program argument must already be normalised, since only the rule's
    // side is converted here.
    auto normalised = check_program_path(rule.program);
    if (normalised && equal_ignore_ascii_case(*normalised, program)) out.push_back(rule);
  }
  return out;
}

// The keys are added in a fixed order, with a query failure first. They do not exclude each other:
// an error with no rules gives both firewall_query_failed and no_inbound_allow_rule_for_program.
std::vector<std::string> firewall_findings(const std::optional<std::string>& query_error,
                                           const std::vector<Rule>& exact_rules,
                                           const std::vector<Profile>& profiles) {
  std::vector<std::string> out;
  if (query_error) out.emplace_back("firewall_query_failed");
  if (std::any_of(profiles.begin(), profiles.end(), [](const Profile& p) {
        return p.allow_local_rules == false || p.allow_inbound_rules == false;
      }))
    out.emplace_back("local_rules_denied_by_policy");
  bool block = false;
  bool inbound_allow = false;
  for (const Rule& r : exact_rules) {
    // Disabled rules neither block nor allow. Among the enabled ones a block counts in either
    // direction, but an allow counts only when it is inbound.
    if (!r.enabled) continue;
    block = block || equal_ignore_ascii_case(r.action, "block");
    inbound_allow = inbound_allow || (equal_ignore_ascii_case(r.direction, "inbound") &&
                                      equal_ignore_ascii_case(r.action, "allow"));
  }
  if (block) out.emplace_back("block_rule_for_program");
  if (!inbound_allow) out.emplace_back("no_inbound_allow_rule_for_program");
  return out;
}

namespace {

// An absent value is written as null, so the key is present in every report.
nlohmann::json optional_json(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json profile_json(const Profile& p) {
  return {{"name", p.name},
          {"enabled", p.enabled},
          {"allow_local_rules", optional_json(p.allow_local_rules)},
          {"allow_inbound_rules", optional_json(p.allow_inbound_rules)},
          {"default_inbound", p.default_inbound}};
}

nlohmann::json rule_json(const Rule& r) {
  return {{"program", r.program},     {"enabled", r.enabled},   {"direction", r.direction},
          {"action", r.action},       {"profile", r.profile},   {"protocol", r.protocol},
          {"policy_source", r.policy_source}};
}

template <class T, class F>
nlohmann::json array_of(const std::vector<T>& items, F each) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const T& item : items) out.push_back(each(item));
  return out;
}

}  // namespace

// The last four fields are copied from the report as they are; parse_firewall_output does not set
// them, so they keep their initial values there.
nlohmann::json firewall_report_json(const FirewallReport& report) {
  auto text = [](const std::string& s) { return nlohmann::json(s); };
  return {{"program", report.program},
          {"profiles", array_of(report.profiles, profile_json)},
          {"exact_program_rules", array_of(report.exact_program_rules, rule_json)},
          {"disabled_profiles", array_of(report.disabled_profiles, text)},
          {"local_policy_denied_profiles", array_of(report.local_policy_denied_profiles, text)},
          {"query_error", optional_json(report.query_error)},
          {"actionable", array_of(report.actionable, text)},
          {"enterprise_override", report.enterprise_override},
          {"udp_reachability", report.udp_reachability},
          {"ipv6_router_policy", report.ipv6_router_policy},
          {"cloud_security_group", report.cloud_security_group}};
}

}  // namespace linkrill::firewall_diagnostics
