/*
 * Exercises reading and checking of HTTPS signaling targets with tables of inputs and expected
 * texts. section goes through JSON, target builds a value directly, and check_text folds the
 * result of check_https_targets into one string, so accepted and refused cases share a column.
 * Refusals are mostly compared in full, so rewording a message in the checking code breaks cases
 * here.
 */
#include <gtest/gtest.h>

#include "net/config/https_targets.hpp"

namespace linkrill::config {
namespace {

const std::string kPin(64, 'a');
// Lower-cases to kPin, which makes the two a duplicate pair for the pin test.
const std::string kPinUpper(64, 'A');

std::vector<HttpsSignalingTarget> section(std::string_view text) {
  auto doc = parse_json_document(text);
  EXPECT_TRUE(doc) << text;
  // The document ends with this function. The returned targets own their strings, so they outlive
  // it.
  return read_https_section(&doc->root(), &*doc);
}

std::string check_text(const std::vector<HttpsSignalingTarget>& targets,
                       const std::optional<std::string>& cluster = std::nullopt) {
  auto r = check_https_targets(targets, cluster);
  // The number is the count of validated targets, so "ok:0" means an empty list was accepted, not
  // refused.
  return r ? "ok:" + std::to_string(r->size()) : r.error().message();
}

// The defaults give one valid pin and no remote permission, so a case spells out only what it
// varies.
HttpsSignalingTarget target(std::string address, bool allow_remote = false, std::vector<std::string> pins = {kPin}) {
  // Aggregate initialization follows the member order of the struct, where pins come before
  // allow_remote, unlike the parameters here.
  return {std::move(address), std::move(pins), allow_remote, std::nullopt};
}

TEST(HttpsTargets, AddressTable) {
  const std::string refused =
      "HTTPS remote target requires explicit allow_remote; invalid/link-local/metadata targets forbidden";
  const std::string not_numeric = "HTTPS signaling requires numeric IP:port, not URL/DNS/userinfo";
  struct Case {
    std::string address;
    bool allow_remote;
    std::string expected;
  } cases[] = {
      {"127.0.0.1:8443", false, "ok:1"},
      {"127.8.9.1:8443", false, "ok:1"},
      {"[::1]:8443", false, "ok:1"},
      {"203.0.113.5:443", false, refused},
      {"203.0.113.5:443", true, "ok:1"},
      {"[2001:db8::1]:443", true, "ok:1"},
      {"169.254.169.254:80", true, refused},
      {"0.0.0.0:443", true, refused},
      {"224.0.0.1:443", true, refused},
      {"239.255.255.250:443", true, refused},
      {"255.255.255.255:443", true, refused},
      {"[fe80::1]:443", true, refused},
      {"[::]:443", true, refused},
      {"[ff02::1]:443", true, refused},
      {"127.0.0.1:0", true, refused},
      // An IPv4-mapped address is judged as the IPv4 address it carries.
      {"[::ffff:169.254.169.254]:80", true, refused},
      {"[::ffff:0.0.0.0]:443", true, refused},
      {"[::ffff:224.0.0.1]:443", true, refused},
      {"[::ffff:255.255.255.255]:443", true, refused},
      {"[::ffff:203.0.113.5]:443", false, refused},
      {"[::ffff:203.0.113.5]:443", true, "ok:1"},
      {"[::ffff:127.0.0.1]:8443", false, "ok:1"},
      {"relay.example.com:443", true, not_numeric},
      {"https://127.0.0.1:8443/v1/control", true, not_numeric},
      {"user@127.0.0.1:8443", true, not_numeric},
      {" 127.0.0.1:8443", true, not_numeric},
      {"", true, not_numeric},
      {"::1:8443", true, not_numeric},
  };
  for (const auto& c : cases) EXPECT_EQ(check_text({target(c.address, c.allow_remote)}), c.expected) << c.address;
}

TEST(HttpsTargets, PinsAndClusterIdTable) {
  // Both ends of the range answer with this text: zero pins as well as five.
  const std::string too_many = "HTTPS target requires 1..4 explicit certificate pins; TOFU forbidden";
  const std::string malformed = "malformed HTTPS certificate pin";
  const std::string bad_cluster = "invalid expected_cluster_id";
  std::string pin_b(64, 'b'), pin_c(64, 'c'), pin_d(64, 'd'), pin_e(64, 'e');
  // Limits are tested on both sides: four pins and five, a cluster id of 128 and of 129. The last
  // row pairs a bad cluster id with a target that would be refused too, and expects the cluster
  // message, which fixes the order of the checks.
  struct Case {
    const char* name;
    std::vector<HttpsSignalingTarget> targets;
    std::optional<std::string> cluster;
    std::string expected;
  } cases[] = {
      {"no targets", {}, std::nullopt, "ok:0"},
      {"no pins", {target("127.0.0.1:1", false, {})}, std::nullopt, too_many},
      {"five pins", {target("127.0.0.1:1", false, {kPin, pin_b, pin_c, pin_d, pin_e})}, std::nullopt, too_many},
      {"four pins", {target("127.0.0.1:1", false, {kPin, pin_b, pin_c, pin_d})}, std::nullopt, "ok:1"},
      {"63 digits", {target("127.0.0.1:1", false, {kPin.substr(1)})}, std::nullopt, malformed},
      {"trailing blank", {target("127.0.0.1:1", false, {kPin + " "})}, std::nullopt, malformed},
      {"not hex", {target("127.0.0.1:1", false, {std::string(63, 'a') + "g"})}, std::nullopt, malformed},
      {"nine targets", std::vector<HttpsSignalingTarget>(9, target("127.0.0.1:1")), std::nullopt,
       "at most 8 HTTPS signaling targets permitted"},
      {"one bad target refuses all", {target("127.0.0.1:1"), target("8.8.8.8:1")}, std::nullopt,
       "HTTPS remote target requires explicit allow_remote; invalid/link-local/metadata targets forbidden"},
      {"empty cluster id, no targets", {}, "", bad_cluster},
      {"cluster id with a blank", {}, "a b", bad_cluster},
      {"cluster id of 129", {}, std::string(129, 'x'), bad_cluster},
      {"cluster id of 128", {}, std::string(125, 'x') + "._-", "ok:0"},
      {"cluster id checked before targets", {target("8.8.8.8:1")}, "é", bad_cluster},
  };
  for (const auto& c : cases) EXPECT_EQ(check_text(c.targets, c.cluster), c.expected) << c.name;
}

TEST(HttpsTargets, ValidatedTargetLowersAndDeduplicatesPins) {
  auto r = check_https_targets({target("127.0.0.1:8443", false, {kPinUpper, kPin, std::string(64, 'B')})}, "c-1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The first pin lower-cases to kPin, the second is then a repeat and is dropped, and the third
  // is appended as b digits: three pins in, two out, order kept.
  EXPECT_EQ((*r)[0].pins, (std::vector<std::string>{kPin, std::string(64, 'b')}));
  EXPECT_EQ((*r)[0].address, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
  // The check does not set the path; this is the default of the struct.
  EXPECT_EQ((*r)[0].path, "/v1/control");
}

TEST(HttpsTargets, ReadingTheSection) {
  EXPECT_TRUE(section("null").empty());
  EXPECT_TRUE(section("[]").empty());
  // The first element is an object without allow_remote, which stays false; the second gives the
  // same fields by position in an array.
  auto read = section(R"([{"address": "127.0.0.1:1", "pins": [")" + kPin + R"("]}, ["[::1]:2", [], true]])");
  ASSERT_EQ(read.size(), 2u);
  // Equality covers configuration_error too, so this also proves the element was read without
  // error.
  EXPECT_EQ(read[0], target("127.0.0.1:1"));
  EXPECT_EQ(read[1], target("[::1]:2", true, {}));

  const std::string shape =
      "invalid HTTPS signaling configuration: https_signaling_servers must be an array with at most 8 targets";
  // An object, a string and nine elements. The length is tested before the elements are parsed, so
  // the nine numbers give one shape error rather than nine element errors.
  for (const char* text : {R"({"address": "127.0.0.1:1"})", R"("127.0.0.1:1")", "[1,2,3,4,5,6,7,8,9]"}) {
    auto t = section(text);
    ASSERT_EQ(t.size(), 1u) << text;
    EXPECT_EQ(t[0].address, "");
    EXPECT_EQ(check_text(t), shape) << text;
  }
  // Each element is unreadable for a different reason. Only a fragment of the reader's message is
  // expected, which leaves its wording free.
  struct Bad {
    const char* element;
    const char* mentions;
  } bad[] = {
      {R"({"address": "127.0.0.1:1", "pinz": []})", "pinz"},
      {R"({"address": "127.0.0.1:1", "address": "127.0.0.1:2"})", "address"},
      {R"({"address": null})", "null"},
      {R"({"pins": ["a", 1]})", "1"},
      {R"({"allow_remote": "true"})", "\"true\""},
      {R"(["127.0.0.1:1", [], true, 4])", "4"},
      {"5", "5"},
  };
  for (const auto& b : bad) {
    // Wrapped in a one-element array so that the section shape is valid and the error comes from
    // the element.
    auto t = section(std::string("[") + b.element + "]");
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(t[0].configuration_error) << b.element;
    // An error target carries none of the fields, even where the address itself was readable, as
    // in the "pinz" case.
    EXPECT_EQ(t[0].address, "");
    EXPECT_NE(t[0].configuration_error->find(b.mentions), std::string::npos) << *t[0].configuration_error;
    EXPECT_EQ(check_text(t), "invalid HTTPS signaling configuration: " + *t[0].configuration_error);
  }
}

}  // namespace
}  // namespace linkrill::config
