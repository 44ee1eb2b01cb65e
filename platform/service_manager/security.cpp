/*
 * Turns a descriptor's text into a list of allow entries and works out from them the access mask
 * of a caller. Parsing is strict: one unexpected character, field, right or trustee fails the
 * whole text, so no partly read descriptor comes back. The mask is then the union of the entries
 * that apply to the uid. As there are only allow entries, their order does not matter.
 */
#include "platform/service_manager/security.hpp"

#include <array>
#include <utility>

namespace linkrill::service_manager {

namespace {

constexpr uint32_t kGenericRead = access::kQueryConfig | access::kQueryStatus | access::kEnumerateDependents |
                                  access::kInterrogate | access::kUserDefinedControl | access::kReadControl;
constexpr uint32_t kGenericWrite = access::kChangeConfig | access::kReadControl;
constexpr uint32_t kGenericExecute = access::kStart | access::kStop | access::kPauseContinue | access::kInterrogate |
                                     access::kUserDefinedControl | access::kReadControl;

constexpr std::array<std::pair<std::string_view, uint32_t>, 17> kRightLetters{{
    {"GA", access::kServiceAll},
    {"GR", kGenericRead},
    {"GW", kGenericWrite},
    {"GX", kGenericExecute},
    {"CC", access::kQueryConfig},
    {"DC", access::kChangeConfig},
    {"LC", access::kQueryStatus},
    {"SW", access::kEnumerateDependents},
    {"RP", access::kStart},
    {"WP", access::kStop},
    {"DT", access::kPauseContinue},
    {"LO", access::kInterrogate},
    {"CR", access::kUserDefinedControl},
    {"SD", access::kDelete},
    {"RC", access::kReadControl},
    {"WD", access::kWriteDac},
    {"WO", access::kWriteOwner},
}};

// Reads the letters two at a time and ORs their bits, so "CCLC" gives 0x1 | 0x4 = 0x5 and a
// repeated pair changes nothing.
ScResult<uint32_t> parse_rights(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return sc_fail(code::kInvalidParameter);
  uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view pair = text.substr(i, 2);
    bool found = false;
    for (const auto& [letters, bits] : kRightLetters) {
      if (letters == pair) {
        mask |= bits;
        found = true;
      }
    }
    if (!found) return sc_fail(code::kInvalidParameter);
  }
  return mask;
}

}  // namespace

ScResult<Security> parse_security(std::string_view sddl) {
  if (sddl.size() > 4096 || !sddl.starts_with("D:")) return sc_fail(code::kInvalidParameter);
  Security out;
  // The text is kept as given because the state file stores it and parses it again on load.
  out.sddl = std::string(sddl);
  std::string_view rest = sddl.substr(2);
  // A bare "D:" skips this loop and succeeds with no entries, which grants nothing, even to root.
  while (!rest.empty()) {
    if (rest.front() != '(') return sc_fail(code::kInvalidParameter);
    auto close = rest.find(')');
    if (close == std::string_view::npos) return sc_fail(code::kInvalidParameter);
    std::string_view body = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // type;flags;rights;object;inherited-object;trustee
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Runs one step past the end so that the last field is pushed too: "A;;GA;;;SY" gives six
    // fields, the trustee last.
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || body[i] == ';') {
        fields.push_back(body.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.size() != 6 || fields[0] != "A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty())
      return sc_fail(code::kInvalidParameter);
    auto rights = parse_rights(fields[2]);
    if (!rights) return std::unexpected(rights.error());
    Trustee who;
    if (fields[5] == "SY") who = Trustee::System;
    else if (fields[5] == "BA") who = Trustee::Administrators;
    else if (fields[5] == "IU") who = Trustee::InteractiveUsers;
    else return sc_fail(code::kInvalidParameter);
    if (out.entries.size() >= 32) return sc_fail(code::kInvalidParameter);
    out.entries.push_back({who, *rights});
  }
  return out;
}

const Security& default_security() {
  // The result is dereferenced without a test, so this text must stay one that parse_security
  // accepts. The users' letters add up to 0x2018D, the same mask as GR.
  static const Security s = *parse_security("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCSWLOCRRC;;;IU)");
  return s;
}

uint32_t granted_rights(const Security& security, uid_t uid) {
  uint32_t mask = 0;
  for (const auto& e : security.entries) {
    // Root matches entries of all three trustees, any other uid only those for IU.
    bool applies = e.trustee == Trustee::InteractiveUsers || uid == 0;
    if (applies) mask |= e.rights;
  }
  return mask;
}

}  // namespace linkrill::service_manager
