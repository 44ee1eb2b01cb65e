/*
 * Checks the control-record codec against fixed bytes, size formulas and damaged input, then the
 * rules for writes and modification times. Two sample tables feed the round trips, the prefix cuts
 * and the mutation loop, so a sample added there reaches several tests. The shared helpers go
 * through encode_to_vec, decode_record and decode_exact, while single tests also call the request
 * and response functions. The global allocation operators are replaced for the whole test program,
 * and a flag turned on around a decode makes them record the largest request.
 */
#include "net/proto/codec.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "net/proto/request.hpp"
#include "net/proto/response.hpp"

// The largest single allocation while a test watches, to show that hostile
// counts do not turn into large reservations.
namespace {
// True only around the decode being measured, so allocations of the test framework and of the
// setup do not count.
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Replaces the global function, which std::allocator calls, so the storage of vectors and strings
// passes through here.
void* operator new(std::size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads prev, so the loop goes on only while n is still the larger value:
    // with 100 stored meanwhile by another thread, 80 gives up and 120 tries again.
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  // malloc(0) may return null, which would be taken for exhaustion, so at least one byte is
  // requested.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace linkrill::proto {
namespace {

// Reads hex digits in pairs and skips every other character, so the spaces in the tables only
// group fields: "88 13" gives 0x88, 0x13.
Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <class T>
Bytes enc(const T& v) {
  auto r = encode_to_vec(v);
  // An EXPECT, since fatal assertions need a function that returns void; the empty result below
  // lets the caller go on.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Bytes{};
}

template <class T>
std::string decode_error(const Bytes& b) {
  auto r = decode_record<T>(b);
  return r ? std::string("<decoded>") : r.error().message();
}

// --- The byte examples, both ways --------------------------------------------

template <class T>
struct Golden {
  const char* what;
  T value;
  const char* bytes;
};

template <class T>
void check_golden(const std::vector<Golden<T>>& table) {
  for (const auto& g : table) {
    SCOPED_TRACE(g.what);
    const Bytes want = hex(g.bytes);
    EXPECT_EQ(enc(g.value), want);
    // The size pass runs the same traversal as the writer into a sink that only counts, so the two
    // must agree.
    EXPECT_EQ(encoded_len(g.value), want.size());
    auto back = decode_exact<T>(want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == g.value);
  }
}

// Rows show the field order on the wire. PollSignals holds 5000 = 0x1388, stored low byte first as
// 88 13 00 00. In "Write chunk" the tag 01 follows size and offset, then come the id as count and
// text, the u32 numbers 2 and 3, and the total 100 as 64 in hex.
TEST(GoldenBytes, Requests) {
  check_golden<Request>({
      {"Stat a/b", Request::Stat{"a/b"}, "01000000 0300000000000000 612F62"},
      {"PollSignals 5000", Request::PollSignals{5000}, "09000000 88130000"},
      {"Read x from 0", Request::Read{"x", 0, std::nullopt}, "02000000 0100000000000000 78 0000000000000000 00"},
      {"ListOnline", Request::ListOnline{}, "0A000000"},
      {"GetServerInfo", Request::GetServerInfo{}, "0F000000"},
      {"GetCapabilities", Request::GetCapabilities{}, "13000000"},
      {"Subscribe", Request::Subscribe{}, "14000000"},
      {"GetDirectoryInfo", Request::GetDirectoryInfo{}, "18000000"},
      {"Remove a recursive", Request::Remove{"a", true}, "07000000 0100000000000000 61 01"},
      {"AckSignals none", Request::AckSignals{}, "17000000 0000000000000000"},
      {"Write single stream", Request::Write{"f", 5, 0, std::nullopt},
       "03000000 0100000000000000 66 0500000000000000 0000000000000000 00"},
      {"Write chunk", Request::Write{"f", 5, 10, ChunkMeta{"u1", 2, 3, 100}},
       "03000000 0100000000000000 66 0500000000000000 0A00000000000000 01"
       " 0200000000000000 7531 02000000 03000000 6400000000000000"},
  });
  // 4 bytes of variant index, 8 of text count and 3 of text make 15. Read adds an 8-byte offset
  // and a one-byte option tag to 4 + 8 + 1, which gives 22.
  EXPECT_EQ(enc(Request{Request::Stat{"a/b"}}).size(), 15u);
  EXPECT_EQ(enc(Request{Request::Read{"x", 0, std::nullopt}}).size(), 22u);
  EXPECT_EQ(enc(Request{Request::Remove{"a", true}}).size(), 14u);
}

TEST(GoldenBytes, Responses) {
  check_golden<Response>({
      {"Ok", Response::Ok{}, "00000000"},
      {"Acked", Response::Acked{}, "16000000"},
      {"empty listing", Response::Entries{}, "03000000 0000000000000000"},
      {"file service capabilities", Response::Capabilities{kFileServiceCapabilities}, "12000000 02000000 01 01"},
      {"no such node", Response::OnlineNode{}, "11000000 00"},
      {"node", Response::OnlineNode{OnlineNode{"ab", "1.2.3.4:5"}},
       "11000000 01 0200000000000000 6162 0900000000000000 312E322E332E343A35"},
      {"Backpressure", Response::SendStatus{SendStatus::Backpressure}, "14000000 03000000"},
      {"single-stream upload state", Response::UploadState{}, "05000000 0000000000000000"},
  });
}

TEST(GoldenBytes, EmptyValues) {
  EXPECT_EQ(enc(std::string()), hex("0000000000000000"));
  EXPECT_EQ(enc(std::vector<std::uint32_t>()), hex("0000000000000000"));
  EXPECT_EQ(enc(std::optional<std::uint64_t>()), hex("00"));
  EXPECT_EQ(enc(std::array<std::uint8_t, 3>{1, 2, 3}), hex("010203"));
  EXPECT_EQ(enc(std::uint16_t{0x1234}), hex("3412"));
}

// --- Every alternative: sizes from the size columns, and round trips ---------

struct Sample {
  const char* what;
  std::uint64_t size;  // from the size formulas
};

// The 12 that recurs in the sizes is the 4-byte variant index plus one 8-byte text or list count.
// Write takes 4 + 8 + 8 + 8 + 1 = 29 besides the path; its chunk record adds 8 + 4 + 4 + 8 = 24,
// hence 53, and the 10-byte path and 4-byte id make 67.
std::vector<std::pair<Request, Sample>> request_samples() {
  const std::string p = "dir/文件";  // 10 bytes
  const std::string n(64, 'a');
  const Bytes payload(300, 0xAB);
  return {
      {Request::List{p}, {"List", 12 + 10}},
      {Request::List{""}, {"List root", 12}},
      {Request::Stat{p}, {"Stat", 12 + 10}},
      {Request::Read{p, 7, std::nullopt}, {"Read", 21 + 10}},
      {Request::Read{p, 7, 4096}, {"Read len", 29 + 10}},
      {Request::Write{p, 9, 0, std::nullopt}, {"Write", 29 + 10}},
      {Request::Write{p, 9, 18, ChunkMeta{"up-1", 2, 3, 27}}, {"Write chunk", 53 + 10 + 4}},
      {Request::Mkdir{p}, {"Mkdir", 12 + 10}},
      {Request::Move{p, "b"}, {"Move", 20 + 10 + 1}},
      {Request::Copy{"", p}, {"Copy", 20 + 10}},
      {Request::Remove{p, false}, {"Remove", 13 + 10}},
      {Request::SignalSend{n, payload}, {"SignalSend", 20 + 64 + 300}},
      {Request::PollSignals{10000}, {"PollSignals", 8}},
      {Request::ListOnline{}, {"ListOnline", 4}},
      {Request::GetServerInfo{}, {"GetServerInfo", 4}},
      {Request::HashFile{p}, {"HashFile", 12 + 10}},
      {Request::LookupNode{n}, {"LookupNode", 12 + 64}},
      {Request::GetCapabilities{}, {"GetCapabilities", 4}},
      {Request::Subscribe{}, {"Subscribe", 4}},
      {Request::V2SignalSend{n, "m1", payload, 60000}, {"V2SignalSend", 32 + 64 + 2 + 300}},
      {Request::PollReliable{5}, {"PollReliable", 8}},
      {Request::AckSignals{{"a", "", "ccc"}}, {"AckSignals", 12 + 9 + 8 + 11}},
      {Request::GetDirectoryInfo{}, {"GetDirectoryInfo", 4}},
  };
}

// An entry takes 28 bytes besides its name: 8 for the name's count, 4 for the kind and 8 each for
// the two numbers. Meta is therefore 4 + 28 + 5 = 37 bytes, and the listing of 1000 entries 12 +
// 1000 * 33 = 33012.
std::vector<std::pair<Response, Sample>> response_samples() {
  const std::string fp(64, 'f');
  EntryMeta e1{"a.txt", EntryKind::File, 12, 1'700'000'000'123};
  EntryMeta e2{"", EntryKind::Dir, 0, 0};
  std::vector<EntryMeta> many(1000, e1);
  std::vector<std::uint32_t> have(500);
  for (std::uint32_t i = 0; i < have.size(); ++i) have[i] = i * 3;
  return {
      {Response::Ok{}, {"Ok", 4}},
      {Response::Error{"不是文件"}, {"Error", 12 + 12}},
      {Response::Error{""}, {"Error empty", 12}},
      {Response::Meta{e1}, {"Meta", 32 + 5}},
      {Response::Entries{{e1, e2}}, {"Entries", 12 + 28 + 5 + 28}},
      {Response::Entries{many}, {"Entries many", 12 + 1000 * 33}},
      {Response::ReadLength{1ull << 40}, {"ReadLength", 12}},
      {Response::UploadState{have}, {"UploadState", 12 + 4 * 500}},
      {Response::ReadDigest{0x0123456789ABCDEFull}, {"ReadDigest", 12}},
      {Response::WriteDigest{~0ull}, {"WriteDigest", 12}},
      {Response::Delivered{true}, {"Delivered", 5}},
      {Response::Signals{{SignalMsg{"anon", Bytes{1, 2, 3}}, SignalMsg{fp, {}}}},
       {"Signals", 12 + (16 + 4 + 3) + (16 + 64)}},
      {Response::OnlineNodes{{OnlineNode{fp, "[::1]:443"}}}, {"OnlineNodes", 12 + 16 + 64 + 9}},
      {Response::ServerInfo{std::string(kServerInfoProduct)}, {"ServerInfo", 12 + 11}},
      {Response::FileHash{std::string(64, '0')}, {"FileHash", 76}},
      {Response::OnlineNode{}, {"OnlineNode absent", 5}},
      {Response::OnlineNode{OnlineNode{fp, "1.2.3.4:5"}}, {"OnlineNode", 21 + 64 + 9}},
      {Response::Capabilities{kFileServiceCapabilities}, {"Capabilities", 10}},
      {Response::Subscribed{}, {"Subscribed", 4}},
      {Response::SendStatus{SendStatus::Duplicate}, {"SendStatus", 8}},
      {Response::ReliableSignals{{ReliableSignal{"id", fp, Bytes(7, 1), 1'800'000'000}}},
       {"ReliableSignals", 12 + 32 + 2 + 64 + 7}},
      {Response::Acked{}, {"Acked", 4}},
      {Response::DirectoryInfo{SignalDirectoryInfo{"cluster", 42, true}}, {"DirectoryInfo", 21 + 7}},
      {Response::DirectoryInfo{}, {"DirectoryInfo empty", 21}},
  };
}

template <class U, class Samples>
void check_round_trips(const Samples& samples, std::size_t alternatives) {
  std::set<std::uint32_t> seen;
  for (const auto& [value, s] : samples) {
    SCOPED_TRACE(s.what);
    seen.insert(value.wire_index());
    const Bytes b = enc(value);
    EXPECT_EQ(b.size(), s.size);
    EXPECT_EQ(encoded_len(value), b.size());
    EXPECT_EQ(b.capacity(), b.size());  // one exact reservation
    auto back = decode_exact<U>(b);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == value);
  }
  // The set counts an alternative once however many samples it has, so a type added to the union
  // without a sample makes this fail.
  EXPECT_EQ(seen.size(), alternatives);
}

TEST(RoundTrip, EveryRequestAlternative) {
  check_round_trips<Request>(request_samples(), std::variant_size_v<Request::Variant>);
  for (const auto& [req, s] : request_samples()) {
    auto b = encode_request_bytes(req);
    ASSERT_TRUE(b.has_value());
    auto back = decode_request(*b);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == req) << s.what;
  }
}

TEST(RoundTrip, EveryResponseAlternative) {
  check_round_trips<Response>(response_samples(), std::variant_size_v<Response::Variant>);
  for (const auto& [resp, s] : response_samples()) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(response_encoded_len(resp), s.size);
    auto checked = response_len_checked(resp);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(*checked, s.size);
    auto b = response_to_bytes(resp);
    ASSERT_TRUE(b.has_value());
    // The byte already in the buffer shows that encode_response appends: the record must start at
    // the second position.
    Bytes appended{0xEE};
    ASSERT_TRUE(encode_response(resp, appended).has_value());
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), *b);
    auto back = decode_response_bytes(*b);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == resp);
  }
  // A message on its own is a plain record without a variant index: two 8-byte counts, 4 bytes of
  // text and 2 of payload, 22 in all.
  SignalMsg msg{"anon", Bytes{9, 9}};
  auto m = encode_signal_msg_bytes(msg);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 16u + 4 + 2);
}

// --- Hostile input -----------------------------------------------------------

TEST(HostileInput, EveryPrefixOfAValidEncodingEndsEarly) {
  auto check = [](const Bytes& full, auto decode) {
    // Every prefix of the small encodings; of the large ones, every prefix
    // near the start and a spread of the rest.
    for (std::size_t n = 0; n < full.size(); n += (n < 512 ? 1 : 97)) {
      // n stays below the full size, so at least the last byte is missing; the bytes that remain
      // are valid, which leaves a shortage as the only possible error. Both shortage texts carry
      // the same kind.
      auto r = decode(std::span<const std::uint8_t>(full.data(), n));
      ASSERT_FALSE(r.has_value()) << "prefix " << n;
      EXPECT_TRUE(r.error().is(ErrorKind::UnexpectedEof)) << r.error().message();
    }
  };
  for (const auto& [req, s] : request_samples()) check(enc(req), decode_request);
  for (const auto& [resp, s] : response_samples()) check(enc(resp), decode_response);
  EXPECT_EQ(decode_error<Request>({}), "io error: unexpected end of file");
  EXPECT_EQ(decode_error<Response>({}), "io error: unexpected end of file");
}

// A list count from the input is capped before memory is reserved, at kDecodeReserveBytes /
// sizeof(element). For "upload state 2^64-1" that is 1048576 / 4 = 262144 elements, exactly 1 MiB,
// which is why the bound below is inclusive. The row then fails while reading its second element.
TEST(HostileInput, HugeCountsReserveAtMostOneMebibyte) {
  struct Case {
    const char* what;
    bool request;
    const char* bytes;
    const char* text;
    bool reserves = true;  // texts and byte strings fail before reserving
  };
  const std::vector<Case> cases = {
      // SignalSend: empty `to`, payload declaring 2^40 bytes, 20 bytes in all
      {"byte string 2^40", true, "08000000 0000000000000000 0000000001000000", "io error: unexpected end of file"},
      {"ack ids 2^40", true, "17000000 0000000000010000 0000000000000000", "io error: unexpected end of file"},
      {"text 2^64-1", true, "00000000 FFFFFFFFFFFFFFFF 6162", "io error: ", false},
      {"entries 2^62", false, "03000000 0000000000000040 0100000000000000 61", "io error: unexpected end of file"},
      {"upload state 2^64-1", false, "05000000 FFFFFFFFFFFFFFFF 01000000", "io error: unexpected end of file"},
      {"signals 2^40", false, "09000000 0000000000010000", "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = hex(c.bytes);
    // Reset and watch come after hex() has built the input, and the watch ends before the
    // comparison, so only the decode is measured.
    g_largest = 0;
    g_watch = true;
    const std::string got = c.request ? decode_error<Request>(b) : decode_error<Response>(b);
    g_watch = false;
    EXPECT_EQ(got, c.text);
    EXPECT_LE(g_largest.load(), kDecodeReserveBytes);
    if (c.reserves) {
      EXPECT_GT(g_largest.load(), 0u);  // the watch saw the reservation
    }
  }
}

// Request indexes 11 to 14 and 16, and response indexes 11 and 14, lie inside the declared range
// but have no alternative; they pass get_index and are refused by UnionTaker with the same text as
// 25 or 24, which lie past the end.
TEST(HostileInput, BadBoolTagAndIndexBytes) {
  struct Case {
    const char* what;
    bool request;
    const char* bytes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"Remove bool 02", true, "07000000 0100000000000000 61 02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"Delivered 02", false, "08000000 02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"capabilities bool 02", false, "12000000 02000000 01 02",
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"Read len tag 02", true, "02000000 0100000000000000 78 0000000000000000 02", "tag for enum is not valid, found 2"},
      {"OnlineNode tag FF", false, "11000000 FF", "tag for enum is not valid, found 255"},
      {"entry kind 2", false, "02000000 0000000000000000 02000000 0000000000000000 0000000000000000",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"send status 4", false, "14000000 04000000", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"request 11", true, "0B000000", "invalid value: integer `11`, expected variant index 0 <= i < 25"},
      {"request 12", true, "0C000000", "invalid value: integer `12`, expected variant index 0 <= i < 25"},
      {"request 13", true, "0D000000", "invalid value: integer `13`, expected variant index 0 <= i < 25"},
      {"request 14", true, "0E000000", "invalid value: integer `14`, expected variant index 0 <= i < 25"},
      {"request 16", true, "10000000", "invalid value: integer `16`, expected variant index 0 <= i < 25"},
      {"request 25", true, "19000000", "invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {"response 11", false, "0B000000", "invalid value: integer `11`, expected variant index 0 <= i < 24"},
      {"response 14", false, "0E000000", "invalid value: integer `14`, expected variant index 0 <= i < 24"},
      {"response 24", false, "18000000", "invalid value: integer `24`, expected variant index 0 <= i < 24"},
      {"response 2^32-1", false, "FFFFFFFF",
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = hex(c.bytes);
    EXPECT_EQ(c.request ? decode_error<Request>(b) : decode_error<Response>(b), c.text);
  }
}

TEST(HostileInput, TextsMustBeUtf8BothWays) {
  struct Case {
    const char* bytes;  // the text's content
    const char* detail; // empty: valid
  };
  // The length in the message covers the valid start of a broken sequence: in E2 82 41 two bytes
  // fit before 41 breaks it, in F0 9F 98 41 three. E2 82 alone ends too early and counts as
  // incomplete. The index counts bytes, so the fault in 61 C0 AF is at 1.
  const std::vector<Case> cases = {
      {"C328", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"61C0AF", "invalid utf-8 sequence of 1 bytes from index 1"},     // overlong
      {"EDA080", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
      {"F4908080", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"E282", "incomplete utf-8 byte sequence from index 0"},
      {"E28241", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"F09F9841", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"FF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"F09F9880 E69687 7F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes content = hex(c.bytes);
    // Assembled by hand, since the encoder would refuse the bad texts: variant index 0, the count
    // low byte first, then the content.
    Bytes input = hex("00000000");  // List
    const std::uint64_t n = content.size();
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    input.insert(input.end(), content.begin(), content.end());
    const std::string text(content.begin(), content.end());
    const Request req = Request::List{text};
    if (*c.detail == 0) {
      EXPECT_EQ(decode_error<Request>(input), "<decoded>");
      EXPECT_EQ(enc(req), input);
      continue;
    }
    const std::string want = std::string("string is not valid utf8: ") + c.detail;
    auto r = decode_request(input);
    ASSERT_FALSE(r.has_value());
    // Same message on both sides, but InvalidData for what was received and InvalidInput for what
    // the caller supplied.
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidData));
    EXPECT_EQ(r.error().message(), want);
    // The encoder refuses to produce what the peer would refuse.
    auto e = encode_request_bytes(req);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().is(ErrorKind::InvalidInput));
    EXPECT_EQ(e.error().message(), want);
    // The variant index is emitted before the text is checked, so a refusal has to cut the buffer
    // back to its first two bytes.
    Bytes buf{1, 2};
    EXPECT_FALSE(encode_response(Response::Error{text}, buf).has_value());
    EXPECT_EQ(buf, (Bytes{1, 2}));
    EXPECT_FALSE(response_len_checked(Response::Entries{{EntryMeta{text}}}).has_value());
  }
  // A declared length one past the input: the short-text form.
  EXPECT_EQ(decode_error<Request>(hex("00000000 0300000000000000 6162")), "io error: ");
}

TEST(HostileInput, TrailingBytesStrictOrLenient) {
  Bytes req = enc(Request{Request::Stat{"a/b"}});
  req.push_back(0x00);
  auto lenient = decode_request(req);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(*lenient == Request{Request::Stat{"a/b"}});
  EXPECT_EQ(decode_exact<Request>(req).error().message(), "Slice had bytes remaining after deserialization");

  Bytes resp = enc(Response{Response::Ok{}});
  resp.push_back(0x07);
  EXPECT_TRUE(decode_response(resp).has_value());
  EXPECT_EQ(decode_response_bytes(resp).error().message(), "Slice had bytes remaining after deserialization");
}

TEST(HostileInput, ByteLimits) {
  const Response big = Response::Error{std::string(100, 'x')};  // 112 bytes
  // The limit is inclusive: 4 + 8 + 100 = 112 bytes fail at 111 and pass at 112.
  auto over = encode_to_vec(big, 111);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the size limit has been reached");
  EXPECT_TRUE(encode_to_vec(big, 112).has_value());

  const Bytes b = enc(big);
  EXPECT_TRUE(decode_exact<Response>(b, 112).has_value());
  // After index and count, 111 - 12 = 99 bytes of budget are left, so the text of 100 fails on the
  // limit although the input holds it.
  auto under = decode_exact<Response>(b, 111);
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().message(), "the size limit has been reached");
}

// Mutated and random inputs: decoding fails cleanly, or yields a record that
// re-encodes to exactly the prefix it was read from, at the predicted size.
template <class T>
void check_decoded(std::span<const std::uint8_t> in) {
  auto v = decode_record<T>(in);
  if (!v) return;
  auto bytes = encode_to_vec(*v);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();  // decoded texts are UTF-8
  ASSERT_EQ(bytes->size(), encoded_len(*v));
  ASSERT_LE(bytes->size(), in.size());
  // Holds because each value has a single encoding: a bool or tag byte other than 0 and 1 is
  // refused, not normalised. The record may end before the input does, so only its own length is
  // compared.
  ASSERT_TRUE(std::equal(bytes->begin(), bytes->end(), in.begin()));
  auto again = decode_exact<T>(*bytes);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(*again == *v);
}

TEST(HostileInput, MutatedAndRandomInputs) {
  std::vector<Bytes> seeds;
  for (const auto& [req, s] : request_samples()) seeds.push_back(enc(req));
  for (const auto& [resp, s] : response_samples())
    if (encoded_len(resp) < 4096) seeds.push_back(enc(resp));
  // A fixed seed gives the same inputs on every run, so a reported iteration can be repeated.
  std::mt19937_64 rng(20240601);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n == 0 ? 1 : n)); };
  for (int iter = 0; iter < 20'000; ++iter) {
    Bytes b;
    // One input in ten is random bytes, 0 to 47 of them; the others are damaged samples, so that
    // decoding gets past the variant index more often.
    if (iter % 10 == 0) {
      b.resize(pick(48));
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    } else {
      b = seeds[pick(seeds.size())];
      // One to three changes. A cut at position 0 empties the buffer, and the loop must stop then
      // because the next change would index into nothing.
      for (int m = 0, ms = 1 + static_cast<int>(pick(3)); m < ms && !b.empty(); ++m) {
        const std::size_t at = pick(b.size());
        switch (pick(5)) {
          case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: b[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
          case 2: b.resize(at); break;
          case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
          case 4: {  // a huge or random count where a count may stand
            // Half the time all ones shifted right by 0 to 39, so 2^25 - 1 up to 2^64 - 1;
            // otherwise any value. It is written low byte first like a real count and clipped at
            // the end.
            const std::uint64_t v = pick(2) ? ~0ull >> pick(40) : rng();
            for (std::size_t k = 0; k < 8 && at + k < b.size(); ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
            break;
          }
        }
      }
    }
    check_decoded<Request>(b);
    check_decoded<Response>(b);
    // A fatal assertion leaves only check_decoded, so the loop has to look for the failure itself,
    // name the iteration and stop.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "iteration " << iter;
      return;
    }
  }
}

// --- Chunk and Write checks --------------------------------------------------

TEST(WriteChecks, InTheServingNodesOrder) {
  const std::uint64_t tib16 = 1ull << 44;
  auto chunked = [](std::uint64_t size, std::uint64_t offset, ChunkMeta c) {
    return Request::Write{"f", size, offset, std::move(c)};
  };
  struct Case {
    const char* what;
    Request::Write write;
    const char* text;  // empty: accepted
  };
  const std::string id128(128, 'a');
  // Chunk rows give size and offset, then id, index, count and total. "chunk ok" puts 10 bytes at
  // 90 and just fits 100; 11 bytes there do not. In "offset wraps" 2^64-1 + 2 wraps to 1, which a
  // plain sum would accept as below the total. "size before offset" breaks two rules, and the text
  // expected is that of the size.
  const std::vector<Case> cases = {
      {"single 2^44", {"f", tib16, 0, std::nullopt}, ""},
      {"single 2^44+1", {"f", tib16 + 1, 0, std::nullopt}, "size 非法（超过 16 TiB 上限）"},
      {"size before offset", {"f", tib16 + 1, 5, std::nullopt}, "size 非法（超过 16 TiB 上限）"},
      {"single offset", {"f", 1, 1, std::nullopt}, "单流上传 offset 必须为零"},
      {"single empty file", {"f", 0, 0, std::nullopt}, ""},
      {"chunk ok", chunked(10, 90, {"a_B-9", 9, 10, 100}), ""},
      {"last of 4096", chunked(1, 0, {"u", 4095, 4096, 1}), ""},
      {"id 128", chunked(1, 0, {id128, 0, 1, 1}), ""},
      {"count 0", chunked(1, 0, {"u", 0, 0, 1}), "分片元数据非法（区间/总大小不一致）"},
      {"count 4097", chunked(1, 0, {"u", 0, 4097, 1}), "分片元数据非法（区间/总大小不一致）"},
      {"index = count", chunked(1, 0, {"u", 3, 3, 1}), "分片元数据非法（区间/总大小不一致）"},
      {"empty id", chunked(1, 0, {"", 0, 1, 1}), "分片元数据非法（区间/总大小不一致）"},
      {"id 129", chunked(1, 0, {id128 + "a", 0, 1, 1}), "分片元数据非法（区间/总大小不一致）"},
      {"id with dot", chunked(1, 0, {"a.b", 0, 1, 1}), "分片元数据非法（区间/总大小不一致）"},
      {"one past total", chunked(11, 90, {"u", 0, 1, 100}), "分片元数据非法（区间/总大小不一致）"},
      {"zero-size chunk", chunked(0, 0, {"u", 0, 1, 100}), "分片元数据非法（区间/总大小不一致）"},
      {"total above 2^44", chunked(1, 0, {"u", 0, 1, tib16 + 1}), "分片元数据非法（区间/总大小不一致）"},
      {"offset wraps", chunked(2, ~0ull, {"u", 0, 1, tib16}), "分片元数据非法（区间/总大小不一致）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_write(c.write);
    if (*c.text == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(ModifiedMs, MillisecondsSince1970AndZeroBefore) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // The 999999 ns beyond 123 ms are dropped, not rounded up.
  EXPECT_EQ(modified_ms(epoch + seconds(1'700'000'000) + nanoseconds(123'999'999)), 1'700'000'000'123u);
  EXPECT_EQ(modified_ms(epoch), 0u);
  // Earlier times give 0; a negative count converted to unsigned would be a huge number.
  EXPECT_EQ(modified_ms(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(modified_ms(epoch - hours(24 * 365)), 0u);
  const auto now = system_clock::now();
  // The file clock may count from another epoch, so the same instant on both clocks must give one
  // result.
  const auto fnow = file_clock::from_sys(now);
  EXPECT_EQ(modified_ms(fnow), modified_ms(now));
}

}  // namespace
}  // namespace linkrill::proto
