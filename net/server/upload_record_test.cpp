#include "net/server/upload_record.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;

TempFileId fake_id(std::uint64_t ino) { return TempFileId{{7, ino}, 1'700'000'000, 5}; }
TempPlace place(std::uint64_t n) { return TempPlace{"/srv/share", {"sub"}, "f" + std::to_string(n) + ".upload-p"}; }

// A store in memory; `saves` counts the replacements.
struct MemoryStore {
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  std::shared_ptr<int> saves = std::make_shared<int>(0);
  TempRecordStore store() const {
    return {[b = bytes]() -> Result<std::string> { return *b; },
            [b = bytes, n = saves](std::string_view v) -> Result<void> {
              *b = v;
              ++*n;
              return {};
            }};
  }
};

// Whatever a crash or a stranger left in place of the record is read as an
// empty record (no entry, no crash), and the next temporary is recorded
// over it.
TEST(UploadTempRecord, ATornOrCorruptRecordIsReadAsEmpty) {
  const std::string good = encode_temp_record({{place(1), fake_id(1)}, {place(2), fake_id(2)}});
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"torn", good.substr(0, good.size() - 3)},
      {"torn inside the magic", good.substr(0, 4)},
      {"one bit changed", flipped},
      {"another format", bad_magic},
      {"too large", std::string(UploadTempRecord::kMaxStoredBytes + 1, 'L')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore m;
    *m.bytes = c.bytes;
    auto record = UploadTempRecord::make(m.store());
    EXPECT_EQ(record->size(), 0u);
    ASSERT_TRUE(record->hold(place(3), fake_id(3), "peer"));
    auto stored = decode_temp_record(*m.bytes);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->size(), 1u);
  }
  MemoryStore intact;
  *intact.bytes = good;
  EXPECT_EQ(UploadTempRecord::make(intact.store())->unheld(), 2u);
}

// A new temporary is stored before it is handed out; a store that fails
// refuses the upload and records nothing; one more claim on a recorded file
// stores nothing.
TEST(UploadTempRecord, ANewTemporaryIsStoredBeforeItIsHeld) {
  MemoryStore m;
  auto record = UploadTempRecord::make(m.store());
  auto held = record->hold(place(1), fake_id(1), "peer");
  ASSERT_TRUE(held);
  EXPECT_EQ(*m.saves, 1);
  auto again = record->hold(place(1), fake_id(1), "peer");
  ASSERT_TRUE(again);
  EXPECT_EQ(*m.saves, 1);
  again->release();
  held->release();
  EXPECT_EQ(record->unheld(), 1u);

  auto broken = UploadTempRecord::make(
      {[] { return Result<std::string>(std::string()); },
       [](std::string_view) -> Result<void> { return fail(ErrorKind::PermissionDenied, "read-only disk"); }});
  auto refused = broken->hold(place(2), fake_id(2), "peer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTextTempRecordFailed);
  EXPECT_EQ(broken->size(), 0u);
}

// Claims are bounded per peer and the record in all: reaching a bound is a
// clear refusal; a full record gives up its oldest leftover for a newcomer,
// never a file someone holds.
TEST(UploadTempRecord, EntriesAreBoundedPerPeerAndInAll) {
  MemoryStore m;
  auto record = UploadTempRecord::make(m.store());
  std::vector<TempHold> holds;
  for (std::uint64_t i = 0; i < UploadTempRecord::kMaxPerPeer; ++i) {
    auto h = record->hold(place(i), fake_id(i), "greedy");
    ASSERT_TRUE(h);
    holds.push_back(std::move(*h));
  }
  auto over = record->hold(place(9'999), fake_id(9'999), "greedy");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kTextTempRecordFull);
  EXPECT_TRUE(record->hold(place(9'999), fake_id(9'999), "other"));
  holds.pop_back();  // a claim that ends makes room for the peer again
  EXPECT_TRUE(record->hold(place(9'998), fake_id(9'998), "greedy"));

  // Leftovers of an earlier run fill the record.
  std::vector<std::pair<TempPlace, TempFileId>> old;
  for (std::uint64_t i = 0; i < UploadTempRecord::kMaxEntries; ++i) old.emplace_back(place(i), fake_id(i));
  *m.bytes = encode_temp_record(old);
  auto full = UploadTempRecord::make(m.store());
  EXPECT_EQ(full->size(), UploadTempRecord::kMaxEntries);
  std::vector<TempHold> live;
  for (std::uint64_t i = 0; i < UploadTempRecord::kMaxEntries; ++i) {
    auto h = full->hold(place(100'000 + i), fake_id(100'000 + i), "peer-" + std::to_string(i % 16));
    ASSERT_TRUE(h) << i;
    live.push_back(std::move(*h));
  }
  EXPECT_EQ(full->unheld(), 0u);
  auto refused = full->hold(place(1), fake_id(1), "newcomer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTextTempRecordFull);
}

// A Write may start a sweep at most once per period; the record's maker
// sweeps at once, so the first comes one period later.
TEST(UploadTempRecord, PeriodicSweepsAreClaimedOncePerPeriod) {
  auto clock = std::make_shared<ManualClock>();
  auto record = UploadTempRecord::make({}, clock);
  EXPECT_FALSE(record->claim_periodic_sweep());
  clock->advance(UploadTempRecord::kSweepPeriod);
  EXPECT_FALSE(record->claim_periodic_sweep());
  clock->advance(1s);
  EXPECT_TRUE(record->claim_periodic_sweep());
  EXPECT_FALSE(record->claim_periodic_sweep());
}

}  // namespace
}  // namespace linkrill::server
