#include "net/server/upload_sessions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "net/server/test_support.hpp"

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

proto::ChunkMeta meta(std::uint32_t index, std::uint32_t count = 3, std::uint64_t total = 30, std::string id = "up1") {
  return proto::ChunkMeta{std::move(id), index, count, total};
}

class UploadSessionsTest : public ::testing::Test {
 protected:
  UploadFiles files_for(const std::string& target) {
    UploadFiles f;
    f.target_name = target;
    f.temp_name = target + ".tmp";
    f.target_path = tree.at(target);
    f.temp_path = tree.at(f.temp_name);
    f.root = tree.root().string();
    UniqueFd dir(::open(f.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    f.folder_id = *file_id(dir.get());
    return f;
  }
  TempTree tree;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  UploadSessions table{clock};
};

// One table of registrations against a session that holds chunk 0 at [0, 10).
TEST_F(UploadSessionsTest, RegistrationConflictRules) {
  struct Case {
    const char* what;
    proto::ChunkMeta m;
    std::string target;
    std::uint64_t offset, length;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"same chunk, same range (a retry)", meta(0), "t", 0, 10, ""},
      {"same chunk, other range", meta(0), "t", 0, 9, "分片区间冲突"},
      {"other chunk overlapping", meta(1), "t", 9, 10, "分片区间重叠"},
      {"other chunk containing it", meta(2), "t", 0, 30, "分片区间重叠"},
      {"other chunk adjacent", meta(1), "t", 10, 10, ""},
      {"other target", meta(2), "u", 20, 10, "分片元数据冲突"},
      {"other total", meta(2, 3, 31), "t", 20, 10, "分片元数据冲突"},
      {"other count", meta(2, 4), "t", 20, 10, "分片元数据冲突"},
  };
  ASSERT_TRUE(table.register_upload_chunk(meta(0), files_for("t"), 0, 10));
  for (const auto& c : cases) {
    auto r = table.register_upload_chunk(c.m, files_for(c.target), c.offset, c.length);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text(), c.refusal) << c.what;
    }
  }
  // Refusals changed nothing: chunk 2 can still claim the rest.
  EXPECT_TRUE(table.register_upload_chunk(meta(2), files_for("t"), 20, 10));
}

TEST_F(UploadSessionsTest, CompletionOutcomes) {
  auto f = files_for("t");
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(table.register_upload_chunk(meta(i), f, i * 10, 10));
  EXPECT_TRUE(table.finished_upload_chunks("up1").empty());
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Incomplete>(table.complete_upload_chunk(meta(2), f)));
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Incomplete>(table.complete_upload_chunk(meta(0), f)));
  EXPECT_EQ(table.finished_upload_chunks("up1"), (std::vector<std::uint32_t>{0, 2}));
  // A completion whose metadata contradicts the session is a conflict.
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Conflict>(table.complete_upload_chunk(meta(1, 3, 29), f)));
  auto done = table.complete_upload_chunk(meta(1), f);
  ASSERT_TRUE(std::holds_alternative<UploadSessions::Complete>(done));
  EXPECT_EQ(std::get<UploadSessions::Complete>(done).files.temp_path, f.temp_path);
  EXPECT_EQ(table.session_count(), 0u);
  EXPECT_TRUE(table.finished_upload_chunks("up1").empty());
}

TEST_F(UploadSessionsTest, AGapInTheClaimedRangesIsAConflictAndDropDeletesTheTemporaryFile) {
  auto f = files_for("t");
  tree.file("t.tmp", "partial");
  ASSERT_TRUE(table.register_upload_chunk(meta(0, 2, 30), f, 0, 10));
  ASSERT_TRUE(table.register_upload_chunk(meta(1, 2, 30), f, 20, 10));
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Incomplete>(table.complete_upload_chunk(meta(0, 2, 30), f)));
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Conflict>(table.complete_upload_chunk(meta(1, 2, 30), f)));
  table.drop_upload_session("up1");
  EXPECT_EQ(table.session_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(tree.at("t.tmp")));
}

TEST_F(UploadSessionsTest, SweepRemovesSessionsIdleForMoreThan300Seconds) {
  auto idle = files_for("idle");
  auto edge = files_for("edge");
  auto busy = files_for("busy");
  tree.file("idle.tmp");
  tree.file("edge.tmp");
  ASSERT_TRUE(table.register_upload_chunk(meta(0, 2, 20, "idle"), idle, 0, 10));
  clock->advance(1s);
  ASSERT_TRUE(table.register_upload_chunk(meta(0, 2, 20, "edge"), edge, 0, 10));
  ASSERT_TRUE(table.register_upload_chunk(meta(0, 2, 20, "busy"), busy, 0, 10));
  clock->advance(299s);
  table.touch_upload_session("busy");  // its data is still arriving
  clock->advance(1s);
  // idle: 301 s, edge: exactly 300 s, busy: 1 s.
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Conflict>(
      table.complete_upload_chunk(meta(0, 1, 5, "other"), files_for("other"))));  // nothing claimed
  table.drop_upload_session("other");
  EXPECT_TRUE(std::filesystem::exists(tree.at("edge.tmp")));
  EXPECT_FALSE(std::filesystem::exists(tree.at("idle.tmp")));
  EXPECT_EQ(table.session_count(), 2u);  // edge and busy

  // A later chunk of the swept upload starts a new, empty session.
  EXPECT_TRUE(table.finished_upload_chunks("idle").empty());
  ASSERT_TRUE(table.register_upload_chunk(meta(1, 2, 20, "idle"), idle, 10, 10));
  EXPECT_TRUE(std::holds_alternative<UploadSessions::Incomplete>(table.complete_upload_chunk(meta(1, 2, 20, "idle"), idle)));
}

// Unfinished uploads are bounded per peer and in all; a new session first
// sweeps idle ones, so room comes back without any completion. A full table
// takes a newcomer in place of the least recently active upload of the peer
// holding the most, so throwaway identities cannot lock others out.
TEST_F(UploadSessionsTest, SessionsAreBoundedPerPeerAndInAll) {
  auto start = [&](const std::string& id, const std::string& peer) {
    clock->advance(1s);
    auto files = files_for(id);
    return table.register_upload_chunk(meta(0, 2, 20, id), files, 0, 10, peer);
  };
  for (std::size_t i = 0; i < UploadSessions::kMaxSessionsPerPeer; ++i)
    ASSERT_TRUE(start("a" + std::to_string(i), "peer-a"));
  auto full = start("a-more", "peer-a");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), kTextTooManyUploads);
  // More chunks of a session it holds are still taken.
  EXPECT_TRUE(table.register_upload_chunk(meta(1, 2, 20, "a0"), files_for("a0"), 10, 10, "peer-a"));

  constexpr std::size_t kEach = UploadSessions::kMaxSessionsPerPeer - 2;
  std::size_t others = 0;
  while (table.session_count() < UploadSessions::kMaxSessions) {
    const std::string peer = "peer-" + std::to_string(others / kEach);
    ASSERT_TRUE(start("o" + std::to_string(others++), peer));
  }
  tree.file("a1.tmp", "partial");
  tree.file("a2.tmp", "partial");
  ASSERT_TRUE(start("fresh", "peer-new"));
  EXPECT_EQ(table.session_count(), UploadSessions::kMaxSessions);
  // peer-a's oldest (a0 was active again later) made room, with its file.
  EXPECT_FALSE(std::filesystem::exists(tree.at("a1.tmp")));
  EXPECT_TRUE(std::filesystem::exists(tree.at("a2.tmp")));
  EXPECT_TRUE(table.finished_upload_chunks("a1").empty());
  // The peer holding the most takes nobody's place, below its own bound too.
  auto level = start("a-again", "peer-a");
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().text(), kTextTooManyUploads);

  tree.file("a3.tmp", "partial");
  clock->advance(UploadSessions::kIdleLimit + 1s);
  ASSERT_TRUE(start("later", "peer-new"));
  EXPECT_EQ(table.session_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tree.at("a3.tmp")));  // swept with its session
}

// A chunk whose folder is not the one the session's folder was (renamed and
// made again between chunks) is refused; a temporary file is only deleted
// where its own folder still stands.
TEST_F(UploadSessionsTest, AFolderReplacedBetweenChunksIsRefused) {
  tree.dir("d");
  auto in_d = [&] {
    UploadFiles f = files_for("d/t");
    f.folder = {"d"};
    f.temp_name = "t.tmp";
    f.folder_id = *file_id(UniqueFd(::open(tree.at("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).get());
    return f;
  };
  auto before = in_d();
  ASSERT_TRUE(table.register_upload_chunk(meta(0, 2, 20), before, 0, 10));
  std::filesystem::rename(tree.at("d"), tree.at("d_old"));
  tree.file("d_old/t.tmp", "first half");
  tree.file("d/t.tmp", "unrelated");
  auto refused = table.register_upload_chunk(meta(1, 2, 20), in_d(), 10, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTextUploadFolderChanged);
  EXPECT_FALSE(open_upload_folder(before));
  table.drop_upload_session("up1");
  EXPECT_TRUE(std::filesystem::exists(tree.at("d/t.tmp")));
}

TEST_F(UploadSessionsTest, ConcurrentLastChunksHandOutOneCompletion) {
  for (int round = 0; round < 50; ++round) {
    const std::string id = "r" + std::to_string(round);
    auto f = files_for("t");
    constexpr std::uint32_t kChunks = 8;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(table.register_upload_chunk(meta(i, kChunks, kChunks * 10, id), f, i * 10, 10));
    }
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      threads.emplace_back([&, i] {
        auto r = table.complete_upload_chunk(meta(i, kChunks, kChunks * 10, id), f);
        if (std::holds_alternative<UploadSessions::Complete>(r)) ++complete;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(complete.load(), 1);
  }
}

}  // namespace
}  // namespace linkrill::server
