// Strict JSON reading for configuration and record files: leading byte order
// marks skipped, duplicate keys, excess nesting, trailing content and invalid
// UTF-8 refused, integer and fraction tokens kept apart, plus typed getters
// whose error texts name the problem and, where known, its line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/common/error.hpp"

namespace linkrill {

using nlohmann::json;

inline constexpr std::size_t kJsonMaxDepth = 128;

// Leading U+FEFF characters removed.
std::string_view skip_byte_order_marks(std::string_view text);

// One JSON value; a key given twice anywhere is an error.
Result<json> parse_strict_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// A parsed value that remembers where each of its values stood in the text
// and which keys were given twice, so that a reader decides per object:
// record fields refuse a repeated key, maps keep its last value, and keys the
// reader ignores are not looked at at all. The values are reached through
// root(); copies of them lose the positions.
class JsonDocument {
 public:
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  const json& root() const;
  // " at line L column C" for a value inside this document, else "".
  std::string where(const json& value) const;

  struct Impl;
  explicit JsonDocument(std::unique_ptr<Impl> impl);
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The same syntax rules as parse_strict_json; a repeated key keeps its last
// value and is reported through JsonDocument::duplicate.
Result<JsonDocument> parse_json_document(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Typed getters. An integer getter refuses fractions, exponents, negative
// values for unsigned types and values out of range; none of them accepts
// null. With a document the error names the value's line and column.
Result<uint64_t> json_u64(const json& v, const JsonDocument* doc = nullptr);
Result<uint32_t> json_u32(const json& v, const JsonDocument* doc = nullptr);
Result<uint16_t> json_u16(const json& v, const JsonDocument* doc = nullptr);
Result<uint8_t> json_u8(const json& v, const JsonDocument* doc = nullptr);
Result<int64_t> json_i64(const json& v, const JsonDocument* doc = nullptr);
Result<bool> json_bool(const json& v, const JsonDocument* doc = nullptr);
Result<std::string> json_string(const json& v, const JsonDocument* doc = nullptr);
Result<std::vector<std::string>> json_string_array(const json& v, const JsonDocument* doc = nullptr);

struct JsonRecordRules {
  // Shown in errors as "expected <name>", e.g. "struct RawConfig".
  std::string_view name = "a record";
  // Keys other than the record's fields are an error instead of ignored.
  bool deny_unknown_keys = false;
};

// The fields of a record written either as an object (each name maps to its
// value, nullptr when absent) or as an array holding the values in field
// order (missing trailing elements are nullptr; more elements than names is
// an error). With a document, a field given twice is an error.
Result<std::vector<const json*>> json_record_fields(const json& v, std::span<const std::string_view> names,
                                                    const JsonRecordRules& rules = {},
                                                    const JsonDocument* doc = nullptr);

// "missing field `name`", for records whose fields are required.
Error json_missing_field(std::string_view name);

}  // namespace linkrill
