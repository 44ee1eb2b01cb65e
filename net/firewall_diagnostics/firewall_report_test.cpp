/*
 * Tests how a Windows firewall report is built from a program path and a JSON snapshot: path
 * validation, choice of the rules for that program, derived findings, JSON output and the strict
 * parser that joins these steps. The stages are first tested apart, largely through tables, and
 * BuildsTheReport then sends one input through the whole path. Small helpers turn a Result into
 * plain text, so one expected string per row can stand for success or an error code. Tables use
 * EXPECT, so a failed row prints its path or name and the later rows still run.
 */
#include <gtest/gtest.h>

#include "net/firewall_diagnostics/firewall_diagnostics.hpp"

namespace linkrill::firewall_diagnostics {
namespace {

// The "ok:" prefix keeps an accepted path apart from an error code, so a row cannot pass by
// returning the right text through the wrong channel.
std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : r.error().text(); }

TEST(ProgramPath, Table) {
  // Builds a path of exactly 32760 bytes: 3 for the drive prefix, 32753 letters and 4 for the
  // extension. This length must be accepted, and the row that inserts one more letter must fail at
  // 32761.
  const std::string long_ok = "C:\\" + std::string(32'760 - 7, 'a') + ".exe";
  // Guards the arithmetic above. With a wrong length, the two boundary rows would no longer sit on
  // either side of the limit.
  ASSERT_EQ(long_ok.size(), 32'760u);
  // Several rows break more than one rule, so the expected code also fixes the order of the
  // checks. For example, C:\nul\readme has a device name and no .exe ending, and must report the
  // device name. Near misses such as COM0, COM10 and CONSOLE must pass, which shows that device
  // names are compared as a whole and not by prefix.
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"C:\\Program Files\\App\\app.exe", "ok:C:\\Program Files\\App\\app.exe"},
      {"c:/Tools/Sub/App.EXE", "ok:c:\\Tools\\Sub\\App.EXE"},  // slashes turned, case kept
      {"C:\\dir\\.exe", "ok:C:\\dir\\.exe"},
      {"C:\\COM0\\COM10\\CONSOLE\\x.exe", "ok:C:\\COM0\\COM10\\CONSOLE\\x.exe"},
      {"C:\\Программы\\приложение.exe", "ok:C:\\Программы\\приложение.exe"},
      {long_ok, "ok:" + long_ok},
      {long_ok.substr(0, 3) + "a" + long_ok.substr(3), "unsafe_program_path"},
      {"C:\\a\"b.exe", "unsafe_program_path"},
      {"C:\\%SystemRoot%\\a.exe", "unsafe_program_path"},
      {"\\\\?\\C:\\a.exe", "unsafe_program_path"},  // '?' wins over the drive test
      {"C:\\a\tb.exe", "unsafe_program_path"},
      {"C:\\a\x7f.exe", "unsafe_program_path"},
      {"C:\\a\xc2\x85.exe", "unsafe_program_path"},  // U+0085
      {"C:\\a\xff.exe", "unsafe_program_path"},      // not UTF-8
      {"C:\\a|b.exe", "unsafe_program_path"},
      {"C:\\", "absolute_local_drive_path_required"},
      {"\\\\server\\share\\a.exe", "absolute_local_drive_path_required"},
      {"1:\\a.exe", "absolute_local_drive_path_required"},
      {"app.exe", "absolute_local_drive_path_required"},
      {"C:\\a\\..\\b.exe", "ambiguous_path_component"},
      {"C:\\a\\\\b.exe", "ambiguous_path_component"},
      {"C:\\a.\\b.exe", "ambiguous_path_component"},
      {"C:\\a \\b.exe", "ambiguous_path_component"},
      {"C:\\a\\b.exe\\", "ambiguous_path_component"},
      {"C:\\a:b\\c.exe", "ambiguous_path_component"},
      {"C:\\.\\c.exe", "ambiguous_path_component"},
      {"C:\\aux.txt\\c.exe", "reserved_device_component"},
      {"C:\\Com1\\c.exe", "reserved_device_component"},
      {"C:\\dir\\lpt9.exe", "reserved_device_component"},
      {"C:\\nul\\readme", "reserved_device_component"},  // components before the extension
      {"C:\\dir\\app.com", "exe_required"},
      {"C:\\dir\\exe", "exe_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_program_path(c.path)), c.expected) << c.path;
}

// Builds a rule that yields no finding by default: enabled, inbound and allowing. A test row then
// spells out just the property it is about.
Rule rule(std::string program, bool enabled = true, std::string direction = "Inbound",
          std::string action = "Allow") {
  // Aggregate initialisation depends on the field order of Rule: program, enabled, direction,
  // action, profile, protocol, policy source. Most of these are strings, so swapped fields would
  // still compile.
  return {std::move(program), enabled, std::move(direction), std::move(action), "Any", "UDP", "Local"};
}

// Of the seven rules, the first two name the same file. The others fix what the comparison must
// not do: expand %ProgramFiles%, accept a longer or similar file name, ignore the drive, or
// collapse a doubled backslash.
TEST(ExactProgramRules, MatchIgnoresAsciiCaseAndSlashDirectionOnly) {
  const std::string program = "C:\\Apps\\Peer\\peer.exe";
  std::vector<Rule> rules{
      rule("C:\\Apps\\Peer\\peer.exe"),       rule("c:/apps/PEER/Peer.EXE"),
      rule("%ProgramFiles%\\Peer\\peer.exe"), rule("C:\\Apps\\Peer\\peer.exe.bak"),
      rule("C:\\Apps\\Peer\\peer2.exe"),      rule("D:\\Apps\\Peer\\peer.exe"),
      rule("C:\\Apps\\Peer\\\\peer.exe"),
  };
  auto kept = filter_exact_program_rules(rules, program);
  // A fatal assertion, because indexing kept[0] and kept[1] below would be undefined if fewer
  // rules came back.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], rules[0]);
  EXPECT_EQ(kept[1], rules[1]);  // kept as the store printed it
}

TEST(Findings, Table) {
  // The two optional values after the enabled flag are allow_local_rules and allow_inbound_rules.
  // Here both are true, so this profile adds no finding.
  Profile open{"Domain", true, true, true, "Block"};
  // Unset optionals mean that policy says nothing. They must be treated differently from false,
  // which is a denial.
  Profile unset{"Private", false, std::nullopt, std::nullopt, "Block"};
  // Disabled and denying at once, to show that the denial is reported even for a profile that is
  // switched off.
  Profile no_local{"Public", false, false, std::nullopt, "Block"};
  // Denies through the second flag alone, so that either flag is shown to be enough. Its default
  // action of Allow does not cancel the finding.
  Profile no_inbound{"Public", true, std::nullopt, false, "Allow"};
  // The findings are compared as an ordered list, so a change of order fails the last row even
  // when the set is the same. That row has a query error, a denying profile and a blocking rule
  // with no allow rule beside it, and so yields four findings. A block rule counts in either
  // direction, while an allow rule helps only when it is enabled and inbound.
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::vector<Rule> rules;
    std::vector<Profile> profiles;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing at all", std::nullopt, {}, {}, {"no_inbound_allow_rule_for_program"}},
      {"unset policy values do not deny", std::nullopt, {rule("p")}, {open, unset}, {}},
      {"disabled profile still counts", std::nullopt, {rule("p")}, {no_local}, {"local_rules_denied_by_policy"}},
      {"inbound rules denied", std::nullopt, {rule("p")}, {no_inbound}, {"local_rules_denied_by_policy"}},
      {"disabled allow rule does not help", std::nullopt, {rule("p", false)}, {open},
       {"no_inbound_allow_rule_for_program"}},
      {"outbound block with inbound allow", std::nullopt,
       {rule("p", true, "Outbound", "Block"), rule("p")}, {open}, {"block_rule_for_program"}},
      {"disabled block rule ignored", std::nullopt, {rule("p", false, "Inbound", "Block"), rule("p")}, {open}, {}},
      {"case of words ignored", std::nullopt, {rule("p", true, "INBOUND", "allow")}, {}, {}},
      {"outbound allow is not inbound", std::nullopt, {rule("p", true, "Outbound", "Allow")}, {},
       {"no_inbound_allow_rule_for_program"}},
      {"everything, in order", "boom", {rule("p", true, "Inbound", "BLOCK")}, {open, no_local},
       {"firewall_query_failed", "local_rules_denied_by_policy", "block_rule_for_program",
        "no_inbound_allow_rule_for_program"}},
  };
  for (const auto& c : cases) EXPECT_EQ(firewall_findings(c.error, c.rules, c.profiles), c.expected) << c.name;
}

// Fills the report by hand, without the parser, so a failure here points to the JSON writer.
TEST(ReportJson, CarriesAllKeysWithNullsForAbsentValues) {
  FirewallReport r;
  r.program = "C:\\a.exe";
  // Holds an unset, a false and a true flag side by side, so that a writer that merged unset with
  // false would be caught below.
  r.profiles = {{"Domain", true, std::nullopt, false, "NotConfigured"}};
  r.exact_program_rules = {rule("C:\\a.exe")};
  r.local_policy_denied_profiles = {"Domain"};
  r.actionable = {"local_rules_denied_by_policy"};
  auto j = firewall_report_json(r);
  // Seven report fields and four fixed "unknown" entries make 11. The count is taken before the
  // indexing below, because operator[] on a non-const json object inserts a null for a missing key
  // and would hide its absence.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["program"], "C:\\a.exe");
  EXPECT_EQ(j["profiles"][0],
            nlohmann::json::parse(R"({"name":"Domain","enabled":true,"allow_local_rules":null,
              "allow_inbound_rules":false,"default_inbound":"NotConfigured"})"));
  EXPECT_EQ(j["exact_program_rules"][0],
            nlohmann::json::parse(R"({"program":"C:\\a.exe","enabled":true,"direction":"Inbound",
              "action":"Allow","profile":"Any","protocol":"UDP","policy_source":"Local"})"));
  // A list that was left empty is written as an empty array and not as null, so a reader can
  // iterate over it without a special case.
  EXPECT_EQ(j["disabled_profiles"], nlohmann::json::array());
  EXPECT_EQ(j["local_policy_denied_profiles"], nlohmann::json({"Domain"}));
  // The error was not set on this report, and the key is still expected, holding null.
  EXPECT_TRUE(j["query_error"].is_null());
  EXPECT_EQ(j["actionable"], nlohmann::json({"local_rules_denied_by_policy"}));
  // These four have no source field set in this test. They must say "unknown", so that the report
  // does not pass for a statement about things it has not examined.
  for (const char* k : {"enterprise_override", "udp_reachability", "ipv6_router_policy", "cloud_security_group"})
    EXPECT_EQ(j[k], "unknown") << k;
}

constexpr const char* kPeer = "C:\\Apps\\peer.exe";

// Reduces a parsed report to the word "report", since the table is about acceptance and error
// codes. The contents are checked in BuildsTheReport.
std::string parse_outcome(std::string_view output, std::string_view program = kPeer) {
  auto r = parse_firewall_output(program, output);
  return r ? "report" : r.error().text();
}

// Covers the accepted shapes first and then the refusals by kind: malformed or unexpected JSON,
// too many records, and bad profile names.
TEST(ParseOutput, StrictSnapshotTable) {
  // Carries just the required keys. As the minimal row passes with it, the two allow flags may be
  // left out altogether as well as be null.
  const std::string profile = R"({"name":"Domain","enabled":true,"default_inbound":"Block"})";
  const std::string rule =
      R"({"program":"C:\\Apps\\peer.exe","enabled":true,"direction":"Inbound","action":"Allow",)"
      R"("profile":"Any","protocol":"UDP","policy_source":"Local"})";
  // The extra text is placed after the closing bracket of the rules, so it has to bring its own
  // leading comma, as in ,"error":null.
  auto snap = [](const std::string& profiles, const std::string& rules, const std::string& extra = "") {
    return R"({"profiles":[)" + profiles + R"(],"rules":[)" + rules + "]" + extra + "}";
  };
  // Writes the comma before a record, and skips it while the output is still empty. Repeated names
  // are kept, which the second Domain row relies on.
  auto profiles_named = [](std::initializer_list<const char*> names) {
    std::string out;
    for (const char* n : names)
      out += std::string(out.empty() ? "" : ",") + R"({"name":")" + n + R"(","enabled":true,"default_inbound":"x"})";
    return out;
  };
  // Fewer than three profiles are fine, even none, but names must match in case and may not
  // repeat. The row with a, b, c and d breaks both the count and the names, and record_limit shows
  // which check comes first.
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"minimal", snap(profile, rule), "report"},
      {"trailing CR LF", snap(profile, rule) + "\r\n", "report"},
      {"error null", snap(profile, rule, R"(,"error":null)"), "report"},
      {"no profiles, no rules", snap("", ""), "report"},
      {"three distinct profiles", snap(profiles_named({"Domain", "Private", "Public"}), ""), "report"},
      {"null optional booleans",
       snap(R"({"name":"Public","enabled":false,"allow_local_rules":null,"allow_inbound_rules":null,"default_inbound":"x"})", ""),
       "report"},
      {"empty output", "", "invalid_firewall_json"},
      {"trailing text", snap(profile, rule) + "x", "invalid_firewall_json"},
      {"byte order mark", "\xEF\xBB\xBF" + snap(profile, rule), "invalid_firewall_json"},
      {"unknown snapshot key", snap(profile, rule, R"(,"extra":1)"), "invalid_firewall_json"},
      {"repeated snapshot key", snap(profile, rule, R"(,"rules":[])"), "invalid_firewall_json"},
      {"unknown profile key", snap(R"({"name":"Domain","enabled":true,"default_inbound":"x","Name":"y"})", ""),
       "invalid_firewall_json"},
      {"profile without default_inbound", snap(R"({"name":"Domain","enabled":true})", ""), "invalid_firewall_json"},
      {"enabled as text", snap(R"({"name":"Domain","enabled":"True","default_inbound":"x"})", ""),
       "invalid_firewall_json"},
      {"rule without protocol",
       snap("", R"({"program":"C:\\a.exe","enabled":true,"direction":"d","action":"a","profile":"p","policy_source":"s"})"),
       "invalid_firewall_json"},
      {"rules missing", R"({"profiles":[]})", "invalid_firewall_json"},
      {"profiles not an array", R"({"profiles":{},"rules":[]})", "invalid_firewall_json"},
      {"error as number", snap("", "", R"(,"error":1)"), "invalid_firewall_json"},
      {"snapshot as array", R"([[],[],null])", "invalid_firewall_json"},
      {"four profiles (counted before names)", snap(profiles_named({"a", "b", "c", "d"}), ""), "record_limit"},
      {"lower-case name", snap(profiles_named({"public"}), ""), "invalid_profile_set"},
      {"second Domain", snap(profiles_named({"Domain", "Domain"}), ""), "invalid_profile_set"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.output), c.expected) << c.name;

  std::string rules = rule;
  // Starts from one rule and adds 511, giving the 512 that must still be accepted. The 513th,
  // added in the second check below, must give record_limit.
  for (int i = 1; i < 512; ++i) rules += "," + rule;
  EXPECT_EQ(parse_outcome(snap("", rules)), "report");
  EXPECT_EQ(parse_outcome(snap("", rules + "," + rule)), "record_limit");

  std::string at_cap = snap(profile, rule);
  // Pads a valid snapshot with spaces up to the cap. Trailing blanks are legal JSON, so this input
  // and the one that is a byte longer differ in size alone, and the second must fail with
  // output_limit.
  at_cap.resize(kOutputCap, ' ');
  EXPECT_EQ(parse_outcome(at_cap), "report");
  EXPECT_EQ(parse_outcome(at_cap + " "), "output_limit");
  EXPECT_EQ(parse_outcome(snap(profile, rule), "C:\\a.txt"), "exe_required");  // the path is checked first
}

// One snapshot with a partial query error, a disabled profile, a denying profile and two rules, of
// which one names the program. It shows that records are still reported when the query also
// returned an error.
TEST(ParseOutput, BuildsTheReport) {
  const std::string output =
      R"({"profiles":[{"name":"Private","enabled":false,"allow_local_rules":null,"default_inbound":"Block"},)"
      R"({"name":"Public","enabled":true,"allow_inbound_rules":false,"default_inbound":"Block"}],)"
      R"("rules":[{"program":"c:/apps/PEER.exe","enabled":true,"direction":"Inbound","action":"Allow",)"
      R"("profile":"Any","protocol":"UDP","policy_source":"Local"},)"
      R"({"program":"%ProgramFiles%\\peer.exe","enabled":true,"direction":"Inbound","action":"Block",)"
      R"("profile":"Any","protocol":"UDP","policy_source":"GroupPolicy"}],"error":"partial"})";
  // Passed with forward slashes, while the report is expected to hold the backslash form in kPeer.
  auto r = parse_firewall_output("C:/Apps/peer.exe", output);
  // Stops the test before r is dereferenced. The message is evaluated only on failure, when an
  // error is present.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->program, kPeer);
  ASSERT_EQ(r->profiles.size(), 2u);
  EXPECT_FALSE(r->profiles[0].allow_local_rules.has_value());
  // Private is disabled but has no flag set to false, whereas Public is enabled and denies inbound
  // rules. The two lists therefore have to be filled independently.
  EXPECT_EQ(r->disabled_profiles, std::vector<std::string>{"Private"});
  EXPECT_EQ(r->local_policy_denied_profiles, std::vector<std::string>{"Public"});
  // The %ProgramFiles% rule is not expanded and so drops out, although it would name the same file
  // on many machines.
  ASSERT_EQ(r->exact_program_rules.size(), 1u);
  EXPECT_EQ(r->exact_program_rules[0].program, "c:/apps/PEER.exe");
  EXPECT_EQ(r->query_error, "partial");
  // The block rule was filtered out before the findings were made, so it adds no entry here. The
  // remaining inbound allow rule likewise prevents the finding about a missing one.
  EXPECT_EQ(r->actionable, (std::vector<std::string>{"firewall_query_failed", "local_rules_denied_by_policy"}));
  EXPECT_TRUE(firewall_report_json(*r)["profiles"][0]["allow_local_rules"].is_null());
}

}  // namespace
}  // namespace linkrill::firewall_diagnostics
