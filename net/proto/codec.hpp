// The positional binary layout of control records: little-endian fixed-width
// integers, one-byte bools and option tags, u64 counts before texts, byte
// strings and sequences, u32 variant indexes before union content, and no
// framing of its own. A record lists its fields once, in wire order, with
// LR_WIRE_FIELDS; one traversal then serves sizing, writing and reading.
//
//   struct Pair {
//     std::string name;
//     std::uint32_t n = 0;
//     LR_WIRE_FIELDS(Pair, name, n)
//   };
//
// In-memory shapes and their wire forms:
//   bool, std::uint8_t/16/32/64      1, 1/2/4/8 bytes
//   std::string                      text (must be UTF-8, checked both ways)
//   std::vector<T> (Bytes for u8)    u64 count, then the elements
//   std::array<T, N>                 the N elements, no count
//   std::optional<T>                 tag 0x00, or 0x01 then T
//   record with LR_WIRE_FIELDS       its fields in order
//   enum declared LR_WIRE_ENUM(E, N) u32 index 0..N-1 (values must be 0..N-1)
//   union with LR_WIRE_UNION         u32 index, then the alternative's fields;
//                                    each alternative carries `index`, and
//                                    indexes without an alternative are refused
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::proto {

using Bytes = std::vector<std::uint8_t>;

// Decoding texts, as peers report them.
inline constexpr std::string_view kTextUnexpectedEnd = "io error: unexpected end of file";
inline constexpr std::string_view kTextShortText = "io error: ";
inline constexpr std::string_view kTextTrailingBytes = "Slice had bytes remaining after deserialization";
inline constexpr std::string_view kTextSizeLimit = "the size limit has been reached";

// Reservations made while decoding never run more than this far ahead of the
// data actually decoded, whatever count the input declares.
inline constexpr std::size_t kDecodeReserveBytes = 1'048'576;

#define LR_WIRE_FIELDS(Type, ...)                          \
  template <class V>                                       \
  void wire(V&& v) {                                       \
    v(__VA_OPT__(__VA_ARGS__));                            \
  }                                                        \
  template <class V>                                       \
  void wire(V&& v) const {                                 \
    v(__VA_OPT__(__VA_ARGS__));                            \
  }                                                        \
  bool operator==(const Type&) const = default;

// One alternative of a union: a record with its wire index.
#define LR_WIRE_ALT(Type, Index, ...)                \
  static constexpr std::uint32_t index = Index;      \
  using wire_alternative = void;                     \
  LR_WIRE_FIELDS(Type __VA_OPT__(, ) __VA_ARGS__)

// A union of LR_WIRE_ALT alternatives; N is the size of the index space, and
// indexes without an alternative (holes) are refused when reading.
#define LR_WIRE_UNION(Type, N, ...)                                                   \
  static constexpr std::uint32_t variant_count = N;                                   \
  using Variant = std::variant<__VA_ARGS__>;                                          \
  Variant value;                                                                      \
  Type() = default;                                                                   \
  template <class A>                                                                  \
    requires ::linkrill::proto::wire::one_of<std::remove_cvref_t<A>, __VA_ARGS__>     \
  Type(A&& a) : value(std::forward<A>(a)) {}                                          \
  template <class A>                                                                  \
  bool is() const {                                                                   \
    return std::holds_alternative<A>(value);                                          \
  }                                                                                   \
  template <class A>                                                                  \
  const A* get() const {                                                              \
    return std::get_if<A>(&value);                                                    \
  }                                                                                   \
  template <class A>                                                                  \
  A* get() {                                                                          \
    return std::get_if<A>(&value);                                                    \
  }                                                                                   \
  std::uint32_t wire_index() const {                                                  \
    return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::index; }, value); \
  }                                                                                   \
  bool operator==(const Type&) const = default;

// An enumeration without data: N variants, values 0..N-1.
#define LR_WIRE_ENUM(E, N) \
  constexpr std::uint32_t wire_enum_count(E) { return N; }

namespace wire {

template <class T, class... Ts>
concept one_of = (std::same_as<T, Ts> || ...);

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};

template <class T>
concept WireInt = one_of<T, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
template <class T>
concept WireRecord = requires(T& t) { t.wire([](auto&...) {}); };
template <class T>
concept WireUnion = requires { T::variant_count; typename T::Variant; };
// Entry points take whole records: an alternative alone would lose its index.
template <class T>
concept TopLevel = !requires { typename T::wire_alternative; };
template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T e) {
  { wire_enum_count(e) } -> std::convertible_to<std::uint32_t>;
};

// Empty when `s` is valid UTF-8, else the check's detail text.
std::optional<std::string> utf8_error(std::string_view s);
std::string invalid_variant_text(std::uint64_t index, std::uint32_t count);

// Output sinks: the size pass and the writer share one traversal.
struct Sizer {
  std::uint64_t n = 0;
  void raw(const void*, std::size_t len) { n += len; }
  bool text_ok(std::string_view) { return true; }
};

// The size pass that also refuses what the writer would refuse.
struct CheckedSizer {
  std::uint64_t n = 0;
  std::optional<Error> err;
  void raw(const void*, std::size_t len) { n += len; }
  bool text_ok(std::string_view s);
};

struct Writer {
  std::vector<std::uint8_t>& out;
  std::optional<Error> err;
  void raw(const void* p, std::size_t len) {
    auto b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + len);
  }
  bool text_ok(std::string_view s);
};

template <WireInt T>
void put_int(auto& o, T v) {
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  o.raw(b, sizeof(T));
}

// Returns false when the writer refused a value (invalid text).
template <class T>
bool emit(auto& o, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    put_int<std::uint8_t>(o, v ? 1 : 0);
  } else if constexpr (WireInt<T>) {
    put_int<T>(o, v);
  } else if constexpr (WireEnum<T>) {
    put_int<std::uint32_t>(o, static_cast<std::uint32_t>(v));
  } else if constexpr (std::same_as<T, std::string>) {
    if (!o.text_ok(v)) return false;
    put_int<std::uint64_t>(o, v.size());
    o.raw(v.data(), v.size());
  } else if constexpr (is_vector<T>::value || is_array<T>::value) {
    if constexpr (is_vector<T>::value) put_int<std::uint64_t>(o, v.size());  // arrays carry no count
    if constexpr (std::same_as<typename T::value_type, std::uint8_t>) {
      o.raw(v.data(), v.size());
    } else {
      for (const auto& e : v)
        if (!emit(o, e)) return false;
    }
  } else if constexpr (is_optional<T>::value) {
    put_int<std::uint8_t>(o, v ? 1 : 0);
    if (v) return emit(o, *v);
  } else if constexpr (WireUnion<T>) {
    return std::visit(
        [&](const auto& alt) {
          put_int<std::uint32_t>(o, std::remove_cvref_t<decltype(alt)>::index);
          return emit(o, alt);
        },
        v.value);
  } else if constexpr (WireRecord<T>) {
    bool ok = true;
    v.wire([&](const auto&... f) { ok = (emit(o, f) && ...); });
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "type has no wire form");
  }
  return true;
}

// Input cursor over a whole byte string, with an optional byte budget.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in, std::optional<std::uint64_t> limit = std::nullopt)
      : in_(in), limit_(limit) {}

  // Takes n bytes; on shortage records the error (a text count that runs
  // past the input reports the short-text form).
  const std::uint8_t* take(std::uint64_t n, bool for_text = false);
  bool fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  std::optional<Error> err;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> limit_;  // bytes still allowed
};

template <WireInt T>
bool get_int(Reader& r, T& v) {
  const std::uint8_t* p = r.take(sizeof(T));
  if (!p) return false;
  T x = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  v = x;
  return true;
}

bool get_bool(Reader& r, bool& v);
bool get_tag(Reader& r, bool& present);
bool get_text(Reader& r, std::string& v);
bool get_bytes(Reader& r, std::vector<std::uint8_t>& v);
bool get_index(Reader& r, std::uint32_t count, std::uint32_t& index);

template <class T>
bool take(Reader& r, T& v);

template <class U, class... Alts>
bool take_alternative(Reader& r, std::uint32_t index, U& u, bool& matched) {
  matched = false;
  bool ok = true;
  ((!matched && Alts::index == index
        ? (matched = true, ok = take(r, u.value.template emplace<Alts>()))
        : false),
   ...);
  return ok;
}

template <class U, class V>
struct UnionTaker;
template <class U, class... Alts>
struct UnionTaker<U, std::variant<Alts...>> {
  static_assert(((Alts::index < U::variant_count) && ...), "alternative index outside the union");
  static bool run(Reader& r, U& u) {
    std::uint32_t index = 0;
    if (!get_index(r, U::variant_count, index)) return false;
    bool matched = false;
    bool ok = take_alternative<U, Alts...>(r, index, u, matched);
    if (!matched) return r.fail(Error(ErrorKind::InvalidData, invalid_variant_text(index, U::variant_count)));
    return ok;
  }
};

template <class T>
bool take(Reader& r, T& v) {
  if constexpr (std::same_as<T, bool>) {
    return get_bool(r, v);
  } else if constexpr (WireInt<T>) {
    return get_int<T>(r, v);
  } else if constexpr (WireEnum<T>) {
    std::uint32_t index = 0;
    if (!get_index(r, wire_enum_count(T{}), index)) return false;
    v = static_cast<T>(index);
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    return get_text(r, v);
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    return get_bytes(r, v);
  } else if constexpr (is_vector<T>::value) {
    std::uint64_t n = 0;
    if (!get_int(r, n)) return false;
    using E = typename T::value_type;
    v.clear();
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kDecodeReserveBytes / sizeof(E))));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!take(r, v.emplace_back())) {
        T().swap(v);
        return false;
      }
    }
    return true;
  } else if constexpr (is_array<T>::value) {
    for (auto& e : v)
      if (!take(r, e)) return false;
    return true;
  } else if constexpr (is_optional<T>::value) {
    bool present = false;
    if (!get_tag(r, present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    return take(r, v.emplace());
  } else if constexpr (WireUnion<T>) {
    return UnionTaker<T, typename T::Variant>::run(r, v);
  } else if constexpr (WireRecord<T>) {
    bool ok = true;
    v.wire([&](auto&... f) { ok = (take(r, f) && ...); });
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "type has no wire form");
  }
}

}  // namespace wire

// The exact number of bytes that encoding `v` produces.
template <wire::TopLevel T>
std::uint64_t encoded_len(const T& v) {
  wire::Sizer s;
  wire::emit(s, v);
  return s.n;
}

// encoded_len, failing where encoding would fail (a text that is not UTF-8).
template <wire::TopLevel T>
Result<std::uint64_t> encoded_len_checked(const T& v) {
  wire::CheckedSizer s;
  if (!wire::emit(s, v)) return std::unexpected(std::move(*s.err));
  return s.n;
}

// Appends the encoding of `v` to `out`. A text that is not UTF-8 is refused
// (the peer would refuse it) and `out` is left as it was.
template <wire::TopLevel T>
Result<void> encode_append(const T& v, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  wire::Writer w{out, std::nullopt};
  if (!wire::emit(w, v)) {
    out.resize(before);
    return std::unexpected(std::move(*w.err));
  }
  return {};
}

// Encodes into a buffer reserved at exactly the encoded size. With a limit,
// a larger record fails before anything is written.
template <wire::TopLevel T>
Result<std::vector<std::uint8_t>> encode_to_vec(const T& v, std::optional<std::uint64_t> limit = std::nullopt) {
  const std::uint64_t n = encoded_len(v);
  if (limit && n > *limit) return fail(ErrorKind::InvalidInput, std::string(kTextSizeLimit));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  LR_TRY(encode_append(v, out));
  return out;
}

// Reads one T from the start of `in`; whatever follows it is ignored.
template <wire::TopLevel T>
Result<T> decode_record(std::span<const std::uint8_t> in) {
  wire::Reader r(in);
  T v{};
  if (!wire::take(r, v)) return std::unexpected(std::move(*r.err));
  return v;
}

// Reads one T that must fill `in` exactly, reading at most `limit` bytes.
template <wire::TopLevel T>
Result<T> decode_exact(std::span<const std::uint8_t> in, std::optional<std::uint64_t> limit = std::nullopt) {
  wire::Reader r(in, limit);
  T v{};
  if (!wire::take(r, v)) return std::unexpected(std::move(*r.err));
  if (r.remaining() != 0) return fail(ErrorKind::InvalidData, std::string(kTextTrailingBytes));
  return v;
}

}  // namespace linkrill::proto
