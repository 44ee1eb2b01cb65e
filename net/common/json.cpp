/*
 * Turns JSON text into a value tree under stricter rules than the library's own builder, and reads
 * typed values and records from it with errors that can name a line and column. parse drives the
 * library's event parser with an iterator that reports how far it has read, and StrictBuilder
 * places each event's value in the tree. Plain mode refuses a repeated key at once; document mode
 * records it for json_record_fields to judge and also keeps offsets. Those are found by node
 * address, so lookups need the original nodes, not copies.
 */
#include "net/common/json.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

namespace linkrill {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Newline offsets of a text, so that an offset becomes a line and a column.
class LineTable {
 public:
  explicit LineTable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') newlines_.push_back(i);
  }
  // " at line L column C" for the byte at `index` (both counted from 1).
  std::string where(std::size_t index) const {
    // Finds the first newline at or after the index; those before it give the line. In "ab\ncd"
    // index 4 has one newline before it, at 2, so the line is 2, its start is 3 and the column is
    // 4 - 3 + 1 = 2. A newline itself counts as the last column of its line. Columns count bytes,
    // not characters.
    auto it = std::lower_bound(newlines_.begin(), newlines_.end(), index);
    std::size_t line = 1 + static_cast<std::size_t>(it - newlines_.begin());
    std::size_t start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(index - start + 1);
  }

 private:
  std::vector<std::size_t> newlines_;
};

// A char iterator that leaves behind how far the parser has read, so the
// event handler knows where in the text each event happened.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // Copies share the one read_to slot, so progress is seen whichever copy the parser advances.
  TrackingIterator(const char* p, const char** read_to) : p_(p), read_to_(read_to) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *read_to_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position counts, which lets the parser compare against an end iterator that never
  // moves.
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** read_to_ = nullptr;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

struct JsonDocument::Impl {
  explicit Impl(std::string_view text) : lines(text) {}

  // Forgets the positions and repeated keys recorded inside a value that is
  // about to be replaced, since its nodes' addresses may be reused.
  void forget(const json& value) {
    // Recursion covers the whole subtree: an entry left behind could later give a new node at the
    // same address the position of the old one.
    offsets.erase(&value);
    if (value.is_object()) {
      duplicates.erase(&value.get_ref<const json::object_t&>());
      for (const auto& [key, child] : value.get_ref<const json::object_t&>()) forget(child);
    } else if (value.is_array()) {
      for (const auto& child : value) forget(child);
    }
  }

  std::string where(const json& value) const {
    auto it = offsets.find(&value);
    // A value that was not parsed into this document, such as a copy, has no entry and gives empty
    // text, so messages just lose their position.
    return it == offsets.end() ? std::string() : lines.where(it->second);
  }

  json root;
  LineTable lines;
  // Node address -> offset of the value's last byte (its opening bracket
  // for containers). Map nodes never move, and array elements are entered
  // only when their array is complete.
  std::unordered_map<const json*, std::size_t> offsets;
  // Object storage -> (key, offset of its first repetition).
  std::unordered_map<const json::object_t*, std::vector<std::pair<std::string, std::size_t>>> duplicates;
};

namespace {

// Builds the value from the parser's events, applying the rules the
// library's own builder does not.
class StrictBuilder {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // read_to points at the parser's progress variable, which must outlive the builder, as must the
  // text and the document.
  StrictBuilder(JsonDocument::Impl& doc, std::string_view text, std::size_t max_depth, bool document,
                const char* const* read_to)
      : doc_(doc), text_(text), max_depth_(max_depth), document_(document), read_to_(read_to) {}

  bool null() { return add(nullptr, token_end(false)); }
  bool boolean(bool v) { return add(v, token_end(false)); }
  bool number_integer(json::number_integer_t v) { return add(v, token_end(true)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v, token_end(true)); }
  bool number_float(json::number_float_t v, const string_t&) {
    std::size_t at = token_end(true);
    if (!std::isfinite(v)) return refuse("number out of range", at);
    return add(v, at);
  }
  bool string(string_t& v) { return add(std::move(v), token_end(false)); }
  bool binary(binary_t&) { return refuse("binary values are not JSON", token_end(false)); }

  bool start_object(std::size_t) { return open(json::object()); }
  // The array is placed first, so that its own offset goes to the list of the enclosing array;
  // only then does it get a list for its elements.
  bool start_array(std::size_t) {
    if (!open(json::array())) return false;
    pending_.emplace_back();
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() {
    // Runs before close, which drops the pointer to this array. The array gets no more elements,
    // so their addresses are final: if an enclosing array grows and moves this one, the element
    // storage goes along unchanged.
    json& array = *open_.back();
    const auto& offsets = pending_.back();
    if (document_)
      for (std::size_t i = 0; i < offsets.size(); ++i) doc_.offsets[&array[i]] = offsets[i];
    pending_.pop_back();
    return close();
  }

  // Prepares the slot that the next value event fills. In document mode the last value of a
  // repeated key wins, but only the key's first repetition is recorded: with "a" given three
  // times, the offset kept is that of the second "a", at its closing quote.
  bool key(string_t& k) {
    std::size_t at = token_end(false);
    auto& object = open_.back()->get_ref<json::object_t&>();
    auto it = object.find(k);
    if (it != object.end()) {
      if (!document_) return refuse("duplicate field `" + k + "`", at);
      auto& seen = doc_.duplicates[&object];
      if (std::none_of(seen.begin(), seen.end(), [&](const auto& d) { return d.first == k; }))
        seen.emplace_back(k, at);
      // The old value is complete by now, and its records must go while its nodes still exist to
      // be walked.
      doc_.forget(it->second);
      it->second = nullptr;
      slot_ = &it->second;
    } else {
      slot_ = &object.emplace(std::move(k), nullptr).first->second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A complete root followed by another token, as in "1 2", is reported as trailing characters,
    // whatever the library makes of it.
    if (open_.empty() && root_done_) return refuse_trailing();
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow) return refuse("number out of range", token_end(true));
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>; last read: '<bytes>'":
    // keep <what>; the bytes read may be the invalid UTF-8 that caused the error.
    std::string_view what = ex.what();
    if (auto col = what.find("column "); col != std::string_view::npos) {
      if (auto colon = what.find(": ", col); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    } else if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (auto last = what.find("; last read:"); last != std::string_view::npos) what = what.substr(0, last);
    // The error is placed at the last byte read, or at offset 0 if nothing was read.
    std::size_t read = consumed();
    return refuse(std::string(what), read == 0 ? 0 : read - 1);
  }

  // The library's lexer takes a NUL byte for the end of the input, so what
  // follows the value is checked here as well.
  bool finish() {
    // Starts just after the root value, so a NUL there, which is not JSON white space, is refused
    // too.
    for (std::size_t at = root_end_; at < text_.size(); ++at)
      if (!is_json_space(text_[at])) return refuse_trailing();
    return true;
  }

  std::optional<Error> take_error() { return std::move(error_); }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }

  // Offset of the last byte of the token just read. A number is known to
  // have ended only once the byte after it was read.
  std::size_t token_end(bool number) const {
    // For "12," three bytes have been read when the number is reported; the comma is taken back
    // and the offset is 1. For "12" at the end of the text nothing more was read, the last byte is
    // a digit, and the offset is again 1.
    std::size_t read = consumed();
    if (number && read > 0 && read <= text_.size() && !is_number_char(text_[read - 1])) --read;
    return read == 0 ? 0 : read - 1;
  }

  bool refuse_trailing() {
    std::size_t at = root_end_;
    while (at < text_.size() && is_json_space(text_[at])) ++at;
    return refuse("trailing characters", at);
  }

  bool refuse(std::string text, std::size_t at) {
    // The false returned here stops the parser, and parse then fetches the stored error in place
    // of a message from the library.
    error_ = Error(ErrorKind::InvalidData, std::move(text) + doc_.lines.where(at));
    return false;
  }

  // Places a value; returns false only on refusal.
  bool add(json value, std::size_t at) { return place(std::move(value), at) != nullptr; }

  // Puts a value at the root, at the end of the innermost open array or in the slot chosen by key,
  // and returns its address. That address stays good while the value is an open container, since
  // its parent gets no further element or key until it is closed.
  json* place(json value, std::size_t at) {
    if (open_.empty()) {
      doc_.root = std::move(value);
      if (document_) doc_.offsets[&doc_.root] = at;
      root_done_ = true;
      root_end_ = at + 1;
      return &doc_.root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      // Offsets of elements wait in a list, because the next push_back may move the elements and
      // change their addresses.
      if (document_) pending_.back().push_back(at);
      return &top.back();
    }
    *slot_ = std::move(value);
    if (document_) doc_.offsets[slot_] = at;
    return slot_;
  }

  bool open(json container) {
    std::size_t at = token_end(false);
    // The limit counts open containers: with a maximum of 1, [] is accepted and [[]] is refused at
    // the second bracket. Scalars add no depth.
    if (open_.size() + 1 > max_depth_) return refuse("recursion limit exceeded", at);
    json* node = place(std::move(container), at);
    // place marks any root value as finished, which for a container is true only once close has
    // run.
    root_done_ = false;
    open_.push_back(node);
    return true;
  }

  bool close() {
    open_.pop_back();
    // The end of the root moves from its opening bracket to just after its closing one, where the
    // check for trailing characters begins.
    if (open_.empty()) {
      root_done_ = true;
      root_end_ = consumed();
    }
    return true;
  }

  JsonDocument::Impl& doc_;
  std::string_view text_;
  std::size_t max_depth_;
  bool document_;  // positions kept and repeated keys recorded instead of refused
  const char* const* read_to_;
  std::vector<json*> open_;
  std::vector<std::vector<std::size_t>> pending_;  // element offsets of each open array
  json* slot_ = nullptr;                            // where the next object member goes
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::optional<Error> error_;
};

Result<std::unique_ptr<JsonDocument::Impl>> parse(std::string_view text, std::size_t max_depth,
                                                  bool document) {
  // Stripped before the line table is built, so offsets and columns count from the first byte
  // after the marks.
  text = skip_byte_order_marks(text);
  auto doc = std::make_unique<JsonDocument::Impl>(text);
  const char* read_to = text.data();
  StrictBuilder builder(*doc, text, max_depth, document, &read_to);
  bool ok = false;
  try {
    ok = json::sax_parse(TrackingIterator(text.data(), &read_to), TrackingIterator(text.data() + text.size(), &read_to),
                         &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidData, e.what());
  }
  // The check of the remaining text needs the end of a complete root, so it runs only after a
  // successful parse.
  if (ok) ok = builder.finish();
  if (auto error = builder.take_error()) return fail(std::move(*error));
  if (!ok) return fail(ErrorKind::InvalidData, "invalid JSON");
  return doc;
}

// Names the value found, for error messages. Scalars show their content, as in integer `300`,
// while containers are named by kind alone, which keeps the message short.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string where(const json& v, const JsonDocument* doc) { return doc ? doc->where(v) : std::string(); }

std::unexpected<Error> invalid_type(const json& v, std::string_view expected, const JsonDocument* doc) {
  return fail(ErrorKind::InvalidData,
              "invalid type: " + describe(v) + ", expected " + std::string(expected) + where(v, doc));
}

std::unexpected<Error> invalid_value(const json& v, std::string_view expected, const JsonDocument* doc) {
  return fail(ErrorKind::InvalidData,
              "invalid value: " + describe(v) + ", expected " + std::string(expected) + where(v, doc));
}

// A number that does not fit is an invalid value, and anything but an integer is an invalid type.
// For uint8_t, 255 passes, 300 and -1 are invalid values, and 1.5 is an invalid type.
template <class T>
Result<T> json_unsigned(const json& v, std::string_view type_name, const JsonDocument* doc) {
  if (v.is_number_unsigned()) {
    auto value = v.get<uint64_t>();
    if (value > std::numeric_limits<T>::max()) return invalid_value(v, type_name, doc);
    return static_cast<T>(value);
  }
  if (v.is_number_integer()) return invalid_value(v, type_name, doc);  // negative
  return invalid_type(v, type_name, doc);
}

}  // namespace

std::string_view skip_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// Moving the root out changes its address, which does no harm here because this mode records no
// offsets.
Result<json> parse_strict_json(std::string_view text, std::size_t max_depth) {
  LR_TRY_ASSIGN(auto doc, parse(text, max_depth, false));
  return std::move(doc->root);
}

Result<JsonDocument> parse_json_document(std::string_view text, std::size_t max_depth) {
  LR_TRY_ASSIGN(auto doc, parse(text, max_depth, true));
  return JsonDocument(std::move(doc));
}

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move hands over the pointer to Impl and leaves the tree where it is, so recorded addresses and
// references to nodes stay good. The object moved from has no Impl left and must not be asked for
// its root.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;
const json& JsonDocument::root() const { return impl_->root; }
std::string JsonDocument::where(const json& value) const { return impl_->where(value); }

Result<uint64_t> json_u64(const json& v, const JsonDocument* doc) { return json_unsigned<uint64_t>(v, "u64", doc); }
Result<uint32_t> json_u32(const json& v, const JsonDocument* doc) { return json_unsigned<uint32_t>(v, "u32", doc); }
Result<uint16_t> json_u16(const json& v, const JsonDocument* doc) { return json_unsigned<uint16_t>(v, "u16", doc); }
Result<uint8_t> json_u8(const json& v, const JsonDocument* doc) { return json_unsigned<uint8_t>(v, "u8", doc); }

Result<int64_t> json_i64(const json& v, const JsonDocument* doc) {
  // The library counts unsigned numbers as integers too, so the second test is needed to leave
  // those to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto value = v.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(v, "i64", doc);
    return static_cast<int64_t>(value);
  }
  return invalid_type(v, "i64", doc);
}

Result<bool> json_bool(const json& v, const JsonDocument* doc) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean", doc);
  return v.get<bool>();
}

Result<std::string> json_string(const json& v, const JsonDocument* doc) {
  if (!v.is_string()) return invalid_type(v, "a string", doc);
  return v.get<std::string>();
}

Result<std::vector<std::string>> json_string_array(const json& v, const JsonDocument* doc) {
  if (!v.is_array()) return invalid_type(v, "a sequence", doc);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    // The first element that is not a string ends the call with its error, and the strings
    // gathered so far are dropped.
    LR_TRY_ASSIGN(auto s, json_string(element, doc));
    out.push_back(std::move(s));
  }
  return out;
}

// Returns one pointer for each name, in the order of names; a null pointer means that the field is
// absent, while a JSON null gives a pointer to a null value. The pointers lead into v, which must
// outlive them unchanged. If doc is given, it must be the document that holds v, as repeated keys
// are looked up by address.
Result<std::vector<const json*>> json_record_fields(const json& v, std::span<const std::string_view> names,
                                                    const JsonRecordRules& rules, const JsonDocument* doc) {
  std::vector<const json*> fields(names.size(), nullptr);
  if (v.is_array()) {
    if (v.size() > names.size())
      return fail(ErrorKind::InvalidData, "invalid length " + std::to_string(v.size()) + ", expected " +
                                              std::string(rules.name) + " with at most " +
                                              std::to_string(names.size()) + " elements" + where(v, doc));
    // An array is a record by position: for names a, b and c, [1, 2] fills a and b and leaves c
    // null. A longer array was refused above.
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
    return fields;
  }
  if (!v.is_object()) return invalid_type(v, rules.name, doc);

  // Without a document no repetitions can be looked up; parse_strict_json has already refused them
  // in text it parsed.
  if (doc != nullptr) {
    auto it = doc->impl().duplicates.find(&v.get_ref<const json::object_t&>());
    if (it != doc->impl().duplicates.end()) {
      // The earliest repetition of a field; repeated keys the record ignores do not matter.
      const std::pair<std::string, std::size_t>* first = nullptr;
      for (const auto& dup : it->second) {
        bool known = std::find(names.begin(), names.end(), dup.first) != names.end();
        // With names a and b, a repeated x is passed over unless unknown keys are denied; of the
        // candidates, the one with the smallest offset is reported.
        if ((known || rules.deny_unknown_keys) && (first == nullptr || dup.second < first->second)) first = &dup;
      }
      if (first != nullptr)
        return fail(ErrorKind::InvalidData,
                    "duplicate field `" + first->first + "`" + doc->impl().lines.where(first->second));
    }
  }
  for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
    auto name = std::find(names.begin(), names.end(), key);
    if (name != names.end()) {
      fields[static_cast<std::size_t>(name - names.begin())] = &value;
    } else if (rules.deny_unknown_keys) {
      // Lists the accepted names for the message, for example `a`, `b`.
      std::string expected;
      for (std::string_view n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
      return fail(ErrorKind::InvalidData,
                  "unknown field `" + key + "`, expected one of " + expected + where(value, doc));
    }
  }
  return fields;
}

// Carries no position, since an absent field has none; a caller uses this when a field it requires
// came back as a null pointer.
Error json_missing_field(std::string_view name) {
  return Error(ErrorKind::InvalidData, "missing field `" + std::string(name) + "`");
}

}  // namespace linkrill
