/*
 * Feeds texts to the two JSON readers and checks the resulting values, or the words and position
 * of the error. Most tests are tables of input and expected message, walked by a loop that prints
 * the failing row. The plain reader is tried first, then the typed getters and record lookup on
 * its values, then the same helpers with a document that adds positions and lets repeated keys
 * through the parse. Getters and records take references into the parsed tree, so the tests keep
 * that tree in a local variable while they use its elements.
 */
#include "net/common/json.hpp"

#include <gtest/gtest.h>

namespace linkrill {
namespace {

// nested(2) gives "[[]]", so the argument equals the deepest level reached. Depth 0 would give an
// empty text, which the reader refuses.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, AcceptsWithByteOrderMarksAndWhitespace) {
  // The rows cover repeated leading marks, whitespace after the value, an escaped surrogate pair
  // and the deepest nesting the default limit of 128 lets through.
  const std::string cases[] = {
      "{}",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF {\"a\": [1, \"\xE4\xB8\xAD\"]}",
      "{\"a\":1} \t\r\n",
      "\"\\ud83d\\ude00\"",
      nested(128),
  };
  for (const auto& text : cases) {
    auto r = parse_strict_json(text);
    // The streamed part is evaluated on failure alone, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  }
}

TEST(StrictJson, Refusals) {
  struct Case {
    // A std::string with an explicit length keeps embedded zero bytes; built from a plain literal,
    // the text would end at the first one and the zero-byte rows would test something else.
    std::string text;
    std::string error;  // expected to be contained in the message
  };
  // A repeated key is located at its closing quote: in {"a":1,"a":2} the second key fills columns
  // 8 to 10, hence column 10. An out-of-range number is located at its last digit, so [1e400]
  // gives column 6. A byte order mark counts as leading only at the very start, so one after a
  // space is refused at column 2.
  const Case cases[] = {
      {"", "at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
      {"{\"x\":[{\"b\":{\"c\":1,\"c\":2}}]}", "duplicate field `c`"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"{\"a\":1}{\"b\":2}", "trailing characters"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\f", "trailing characters"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("{} \0x", 5), "trailing characters at line 1 column 4"},
      {std::string("[1\0]", 4), "at line 1"},
      {" \xEF\xBB\xBF{}", "at line 1 column 2"},
      {"\"\xC3\x28\"", "UTF-8"},
      {"\"\xC0\xAF\"", "UTF-8"},
      {"\"\xED\xA0\x80\"", "UTF-8"},
      {"\"\xFF\"", "UTF-8"},
      {"[\"a\xE4\xB8\"]", "UTF-8"},
      {"\"\\ud800\"", "surrogate"},
      {"\"\x01\"", "control character"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"{\"a\":1,}", "at line 1 column 8"},
      {"// note\n{}", "at line 1 column 1"},
      {"[NaN]", "invalid literal"},
      {"{\"a\" 1}", "expected ':'"},
      {"[1,", "at line 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    // A fatal check, since the lines below read error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidData));
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " gave: " << r.error().message();
    // The text shown to users never carries the offending bytes.
    EXPECT_EQ(r.error().message().find('\xC3'), std::string::npos);
  }
}

TEST(StrictJson, DepthLimitIsTheCallers) {
  EXPECT_TRUE(parse_strict_json(nested(3), 3).has_value());
  EXPECT_FALSE(parse_strict_json(nested(4), 3).has_value());
  // Objects count towards the depth as arrays do: two objects and the inner array make three
  // levels, one more than the limit of 2.
  EXPECT_FALSE(parse_strict_json("{\"a\":{\"b\":[]}}", 2).has_value());
}

TEST(StrictJson, NumbersKeepTheirLexicalClass) {
  // A fraction or an exponent makes a float even when the value is whole, as in 1.0 and 1e2. The
  // last element is the largest uint64_t, which would lose digits if it went through a double.
  auto r = parse_strict_json("[1, -1, 1.0, 1e2, -0, 18446744073709551615]");
  ASSERT_TRUE(r.has_value());
  const json& v = *r;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  // is_number_integer() also holds for unsigned values, so this shows that -0 did not become a
  // float, not which integer type it has.
  EXPECT_TRUE(v[4].is_number_integer());
  EXPECT_EQ(v[5].get<uint64_t>(), UINT64_MAX);
}

TEST(JsonGetters, TypesAndRanges) {
  auto v = *parse_strict_json(
      R"([5, 1.0, 1e2, -1, "5", null, 256, 65535, 65536, 4294967296, -5, 9223372036854775808, true, 0])");
  struct Case {
    Result<void> result;
    std::string error;  // "" when the value is accepted
  };
  // Discards the value type and keeps the error, so that results of different getters fit in one
  // table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // The numbers sit on the range edges: 65535 is the last u16 and 65536 the first refused, while
  // 9223372036854775808 is one above the largest int64_t. The float rows show that the message
  // prints the parsed value, not its spelling: 1e2 appears as 100.0.
  const Case cases[] = {
      {drop(json_u64(v[0])), ""},
      {drop(json_u64(v[1])), "invalid type: floating point `1.0`, expected u64"},
      {drop(json_u64(v[2])), "invalid type: floating point `100.0`, expected u64"},
      {drop(json_u64(v[3])), "invalid value: integer `-1`, expected u64"},
      {drop(json_u64(v[4])), "invalid type: string \"5\", expected u64"},
      {drop(json_u64(v[5])), "invalid type: null, expected u64"},
      {drop(json_u8(v[6])), "invalid value: integer `256`, expected u8"},
      {drop(json_u16(v[7])), ""},
      {drop(json_u16(v[8])), "invalid value: integer `65536`, expected u16"},
      {drop(json_u32(v[9])), "invalid value: integer `4294967296`, expected u32"},
      {drop(json_i64(v[10])), ""},
      {drop(json_i64(v[11])), "invalid value: integer `9223372036854775808`, expected i64"},
      {drop(json_i64(v[1])), "invalid type: floating point `1.0`, expected i64"},
      {drop(json_bool(v[12])), ""},
      {drop(json_bool(v[13])), "invalid type: integer `0`, expected a boolean"},
      {drop(json_string(v[5])), "invalid type: null, expected a string"},
      {drop(json_string_array(v[4])), "invalid type: string \"5\", expected a sequence"},
      {drop(json_string_array(json::parse(R"(["a", 1])"))), "invalid type: integer `1`, expected a string"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.error.empty()) {
      EXPECT_TRUE(c.result.has_value()) << i << ": " << c.result.error().message();
    } else {
      ASSERT_FALSE(c.result.has_value()) << i;
      EXPECT_EQ(c.result.error().message(), c.error) << i;
    }
  }
  EXPECT_EQ(*json_u64(v[0]), 5u);
  EXPECT_EQ(*json_i64(v[10]), -5);
  EXPECT_EQ(*json_string_array(json::parse(R"(["a", "b"])")), (std::vector<std::string>{"a", "b"}));
}

// The order matters for the array form, where element 0 is "a", element 1 is "b" and element 2 is
// "c".
constexpr std::string_view kFields[] = {"a", "b", "c"};
const JsonRecordRules kRecord{.name = "struct Sample"};

TEST(JsonRecord, ObjectAndPositionalForms) {
  // "b" lands in slot 1 whatever its place in the object, and the unknown "z" is ignored because
  // kRecord leaves deny_unknown_keys off.
  auto object = *parse_strict_json(R"({"b": 1, "z": 2})");
  auto fields = json_record_fields(object, kFields, kRecord);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ((*fields)[0], nullptr);
  EXPECT_EQ(*(*fields)[1], 1);
  EXPECT_EQ((*fields)[2], nullptr);

  auto positional = *parse_strict_json(R"([1, null])");
  fields = json_record_fields(positional, kFields, kRecord);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*(*fields)[0], 1);
  // A null that was written yields a pointer to a null value; an element left out yields nullptr.
  // Callers must tell the two apart.
  EXPECT_TRUE((*fields)[1]->is_null());
  EXPECT_EQ((*fields)[2], nullptr);

  struct Case {
    std::string text;
    JsonRecordRules rules;
    std::string error;
  };
  const Case cases[] = {
      {"[1, 2, 3, 4]", kRecord, "invalid length 4, expected struct Sample with at most 3 elements"},
      {"\"x\"", kRecord, "invalid type: string \"x\", expected struct Sample"},
      {"null", kRecord, "invalid type: null, expected struct Sample"},
      {R"({"a": 1, "z": 2})", {.name = "struct Sample", .deny_unknown_keys = true},
       "unknown field `z`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) {
    // The parsed value is a temporary that dies at the end of this statement, so pointers from a
    // success would dangle; only the error is read afterwards.
    auto r = json_record_fields(*parse_strict_json(c.text), kFields, c.rules);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(JsonDocument, RepeatedKeysAreTheReadersChoice) {
  auto doc = parse_json_document(R"({"z": 1, "z": 2, "m": {"k": 1, "k": 2}, "a": 0,
 "a": 5})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Held by reference, because a copy of the root would have no recorded positions or repeated
  // keys.
  const json& root = doc->root();
  // A map keeps the last value.
  EXPECT_EQ(root.at("m").at("k"), 2);
  // A record refuses a repeated field, but not a repeated key it ignores.
  auto r = json_record_fields(root, kFields, kRecord, &*doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "duplicate field `a` at line 2 column 4");
  // Neither "z" nor "a" is a field of this record, and the repeated "k" belongs to the object
  // inside "m", so nothing repeated concerns it.
  constexpr std::string_view only_m[] = {"m"};
  EXPECT_TRUE(json_record_fields(root, only_m, kRecord, &*doc).has_value());
  // Unless unknown keys are refused too; the earliest repetition is named.
  r = json_record_fields(root, only_m, {.deny_unknown_keys = true}, &*doc);
  ASSERT_FALSE(r.has_value());
  // "z" is both unknown and repeated here, and the repetition is what gets reported.
  EXPECT_EQ(r.error().message(), "duplicate field `z` at line 1 column 12");
}

TEST(JsonDocument, ReplacedValuesLeaveNoStaleRecords) {
  // The first "k" holds an object with a repeated key; once replaced, its
  // records must not be found on whatever reuses its storage.
  std::string text = R"({"k": {"a": 1, "a": 2}, "k": 0)";
  // Many small objects, each with a single "a", give the allocator ample chance to hand out the
  // freed storage again. A stale record would then show up as a false duplicate of "a".
  for (int i = 0; i < 50; ++i) text += ", \"o" + std::to_string(i) + "\": {\"a\": " + std::to_string(i) + "}";
  text += "}";
  auto doc = parse_json_document(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  for (int i = 0; i < 50; ++i) {
    const json& o = doc->root().at("o" + std::to_string(i));
    EXPECT_TRUE(json_record_fields(o, kFields, kRecord, &*doc).has_value()) << i;
  }
}

TEST(JsonDocument, GetterErrorsNameLineAndColumn) {
  auto doc = parse_json_document("{\"a\":\n [1, 2.5, {\"x\": true}], \"b\": [7, \"s\"]}");
  ASSERT_TRUE(doc.has_value());
  const json& root = doc->root();
  auto r = json_u64(root.at("a")[1], &*doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid type: floating point `2.5`, expected u64 at line 2 column 8");
  auto s = json_string(root.at("a")[2].at("x"), &*doc);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid type: boolean `true`, expected a string at line 2 column 20");
  // The array is read as a positional record. The returned pointers lead into the document itself,
  // so the getter below can still find the line and column of "s".
  auto fields = json_record_fields(root.at("b"), kFields, kRecord, &*doc);
  ASSERT_TRUE(fields.has_value());
  auto t = json_u64(*(*fields)[1], &*doc);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "invalid type: string \"s\", expected u64 at line 2 column 36");
  auto u = json_bool(root, &*doc);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "invalid type: map, expected a boolean at line 1 column 1");
  // Syntax rules are the same as for the plain reader.
  EXPECT_FALSE(parse_json_document("{} x").has_value());
  EXPECT_FALSE(parse_json_document(nested(129)).has_value());
}

}  // namespace
}  // namespace linkrill
