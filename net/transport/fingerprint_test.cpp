/*
 * Checks that text in any case or padding parses to one form, that comparison with text follows
 * the same rules, and that table keys are normalised even for text that is no fingerprint.
 */
#include "net/transport/fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/transport/identity.hpp"

namespace linkrill::transport {
namespace {

// The two constants differ in letter case only, so kLower is the expected result for both.
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(FingerprintTest, ParseTrimsLowerCasesAndRefusesWhatIsNoFingerprint) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {kLower, true},
      {kUpper, true},
      {" \t" + kUpper + "\r\n", true},
      {"\u3000" + kLower + "\u00a0", true},  // pasted with wide and no-break spaces
      {kLower.substr(1), false},          // 63 digits
      {kLower + "0", false},              // 65
      {kLower.substr(1) + "g", false},    // not hex
      {kLower.substr(2) + " 0", false},   // inner white space
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    auto parsed = Fingerprint::parse(c.text);
    // ASSERT stops here on a wrong outcome and prints the text in quotes, which makes stray white
    // space visible.
    ASSERT_EQ(parsed.has_value(), c.parses) << '"' << c.text << '"';
    if (parsed) {
      EXPECT_EQ(parsed->text(), kLower);
    }
  }
}

TEST(FingerprintTest, OfCertificateIsTheIdentityFingerprintAndComparesOneWay) {
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x05};
  const Fingerprint fp = Fingerprint::of_certificate(der);
  EXPECT_EQ(fp.text(), identity_fingerprint(der));
  // Parsing a fingerprint's own text must give it back unchanged.
  EXPECT_EQ(Fingerprint::parse(fp.text()), fp);

  std::string upper = fp.text();
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // A text names the fingerprint it parses to, whatever its case or padding.
  EXPECT_TRUE(fp == upper);
  EXPECT_TRUE(fp == " " + upper + "\n");
  // Well-formed but of another certificate, whereas the next text does not parse at all; both
  // compare unequal.
  EXPECT_FALSE(fp == kLower);
  EXPECT_FALSE(fp == "not a fingerprint");
  EXPECT_NE(Fingerprint::of_certificate(std::vector<std::uint8_t>{1}), fp);
}

TEST(FingerprintTest, KeysAreTrimmedAndLowerCasedForAnyText) {
  EXPECT_EQ(fingerprint_key(" \t" + kUpper + "\n"), kLower);
  // No length or digit check applies to keys: a name such as this one is lower-cased and kept.
  EXPECT_EQ(fingerprint_key("Peer-A"), "peer-a");
  EXPECT_EQ(fingerprint_key(kUpper), Fingerprint::parse(kUpper)->text());
}

}  // namespace
}  // namespace linkrill::transport
