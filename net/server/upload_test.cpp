#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "net/server/upload.hpp"
#include "net/server/download.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/server/paths.hpp"
#include "net/server/serve.hpp"
#include "net/server/test_support.hpp"
#include "net/server/transfer_test_support.hpp"
#include "tests/support/hang_fs.hpp"

// Every fsync of this test program passes through here, so a test can see
// what was forced to storage, and when.
namespace {
std::mutex g_fsync_mutex;
std::function<void(int)> g_on_fsync;
}  // namespace

extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> g(g_fsync_mutex);
    if (g_on_fsync) g_on_fsync(fd);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace linkrill::server {
namespace {

using namespace std::chrono_literals;
using proto::Response;
using testing::as_text;
using testing::open_descriptors;
using testing::pattern_bytes;
using testing::slurp;
namespace fs = std::filesystem;

constexpr std::uint64_t k2p44 = 17'592'186'044'416;

// What the uploading peer saw: the first answer, and the final one when the
// first was UploadState.
struct Exchange {
  Result<Response> first = fail(ErrorKind::Other, "none");
  Result<Response> last = fail(ErrorKind::Other, "none");
  Result<void> served;  // the server side's own result (a failure resets)

  std::string error_text() const {
    const Result<Response>& r = last ? last : first;
    if (r && std::holds_alternative<Response::Error>(r->value)) return std::get<Response::Error>(r->value).text;
    return "";
  }
  std::optional<std::uint64_t> digest() const {
    if (last && std::holds_alternative<Response::WriteDigest>(last->value)) {
      return std::get<Response::WriteDigest>(last->value).xxh3;
    }
    return std::nullopt;
  }
  std::vector<std::uint32_t> have() const {
    if (first && std::holds_alternative<Response::UploadState>(first->value)) {
      return std::get<Response::UploadState>(first->value).have;
    }
    return {};
  }
};

class UploadTest : public ::testing::Test {
 protected:
  // The peer sends the request, then (after UploadState) `data`, then ends
  // its side of the stream.
  Task<Exchange> exchange(proto::Request::Write req, proto::Bytes data) {
    auto [client, server] = proto::memory_duplex();
    auto ex = co_await asio::this_coro::executor;
    auto served = spawn(ex, serve_one(req, std::move(server)));
    Exchange out;
    const proto::Request request{req};
    auto sent = co_await proto::send_frame_timed(*client.send, request);
    if (!sent) co_return out;
    out.first = co_await proto::read_response_timed(*client.recv);
    if (out.first && std::holds_alternative<Response::UploadState>(out.first->value)) {
      (void)co_await client.send->write_all(data);
      (void)co_await client.send->finish();
      out.last = co_await proto::read_response_timed(*client.recv);
    }
    out.served = co_await served.join();
    co_return out;
  }
  Exchange upload(proto::Request::Write req, proto::Bytes data = {}) {
    return rt.block_on(exchange(std::move(req), std::move(data)));
  }
  // Request serving has read the request frame before the Write is served.
  Task<Result<void>> serve_one(proto::Request::Write req, proto::BiStream server) {
    LR_CO_TRY_ASSIGN(proto::Request read, co_await proto::read_request_timed(*server.recv));
    EXPECT_TRUE(read.get<proto::Request::Write>() != nullptr);
    auto r = co_await serve_write(std::move(req), ctx, sessions, requester, *server.recv, *server.send);
    if (r) (void)co_await server.send->finish();
    else server.send->reset(1);
    co_return r;
  }
  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tree.at(dir))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Runtime rt{4};
  testing::TempTree tree;
  std::shared_ptr<FileServiceContext> ctx = testing::make_context(tree.dir("share"), {});
  std::shared_ptr<UploadSessions> sessions = std::make_shared<UploadSessions>();
  std::string requester = "peer";
};

proto::Request::Write chunk(std::string path, std::uint64_t size, std::uint64_t offset, std::string id,
                            std::uint32_t index, std::uint32_t count, std::uint64_t total) {
  return {std::move(path), size, offset, proto::ChunkMeta{std::move(id), index, count, total}};
}

// Metadata checks run before any data is taken; a passing request is
// answered with UploadState (the peer then ends without data).
TEST_F(UploadTest, WriteMetadataChecks) {
  const std::string bad_meta = "分片元数据非法（区间/总大小不一致）";
  struct Case {
    const char* what;
    proto::Request::Write req;
    std::string refusal;  // empty: passes the checks
  } cases[] = {
      {"size 2^44", {"a.bin", k2p44, 0, std::nullopt}, ""},
      {"size 2^44 + 1", {"a.bin", k2p44 + 1, 0, std::nullopt}, "size 非法（超过 16 TiB 上限）"},
      {"single-stream offset", {"a.bin", 5, 1, std::nullopt}, "单流上传 offset 必须为零"},
      {"chunk size 0", chunk("a.bin", 0, 0, "u", 0, 1, 10), bad_meta},
      {"count 0", chunk("a.bin", 5, 0, "u", 0, 0, 10), bad_meta},
      {"count 4097", chunk("a.bin", 5, 0, "u", 0, 4097, 10), bad_meta},
      {"index = count", chunk("a.bin", 5, 0, "u", 3, 3, 10), bad_meta},
      {"id of 129", chunk("a.bin", 5, 0, std::string(129, 'a'), 0, 1, 10), bad_meta},
      {"id with a dot", chunk("a.bin", 5, 0, "a.b", 0, 1, 10), bad_meta},
      {"id with a space", chunk("a.bin", 5, 0, "a b", 0, 1, 10), bad_meta},
      {"empty id", chunk("a.bin", 5, 0, "", 0, 1, 10), bad_meta},
      {"offset + size past total", chunk("a.bin", 5, 6, "u", 0, 1, 10), bad_meta},
      {"offset + size overflows", chunk("a.bin", 2, UINT64_MAX - 1, "u", 0, 1, 10), bad_meta},
      {"total above 2^44", chunk("a.bin", 5, 0, "u", 0, 1, k2p44 + 1), bad_meta},
      {"count 4096, index 4095", chunk("a.bin", 5, 0, "u4096", 4095, 4096, 10), ""},
      {"id of 128 with - and _", chunk("a.bin", 5, 0, std::string(126, 'Z') + "-_", 0, 1, 10), ""},
      {"path escaping the share", {"../a.bin", 5, 0, std::nullopt}, PathError{PathError::Kind::BadSegment, ".."}.message()},
  };
  for (const auto& c : cases) {
    auto ex = upload(c.req);
    ASSERT_TRUE(ex.first.has_value()) << c.what;
    if (c.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<Response::UploadState>(ex.first->value)) << c.what << ": " << ex.error_text();
    } else {
      EXPECT_EQ(ex.error_text(), c.refusal) << c.what;
    }
  }
}

TEST_F(UploadTest, SingleStreamStoresExactlySizeBytesAndLeavesNoTemporaryFile) {
  tree.file("share/old.bin", "old contents");
  const auto data = pattern_bytes(2 * kTransferPiece + 777);
  auto extra = data;
  extra.insert(extra.end(), 1000, 0xEE);  // beyond the announced size: never read
  auto ex = upload({"old.bin", data.size(), 0, std::nullopt}, extra);
  EXPECT_TRUE(ex.have().empty());
  ASSERT_EQ(ex.digest(), xxh3_64(data)) << ex.error_text();
  EXPECT_TRUE(slurp(tree.at("share/old.bin")) == as_text(data));
  EXPECT_EQ(names_in("share"), std::vector<std::string>{"old.bin"});

  auto empty = upload({"empty.bin", 0, 0, std::nullopt});
  EXPECT_EQ(empty.digest(), xxh3_64(std::string_view()));
  EXPECT_TRUE(fs::exists(tree.at("share/empty.bin")));
  EXPECT_EQ(fs::file_size(tree.at("share/empty.bin")), 0u);
}

TEST_F(UploadTest, ShortSingleStreamSenderLeavesTargetAndNoTemporaryFile) {
  tree.file("share/keep.bin", "keep");
  auto ex = upload({"keep.bin", 2000, 0, std::nullopt}, pattern_bytes(1500));
  EXPECT_EQ(ex.error_text().rfind("接收数据失败: ", 0), 0u) << ex.error_text();
  EXPECT_EQ(slurp(tree.at("share/keep.bin")), "keep");
  EXPECT_EQ(names_in("share"), std::vector<std::string>{"keep.bin"});
  // Into a folder that does not exist: the same answer, nothing created.
  auto nowhere = upload({"no/such/dir/x.bin", 3, 0, std::nullopt}, pattern_bytes(3));
  EXPECT_EQ(nowhere.error_text().rfind("接收数据失败: ", 0), 0u) << nowhere.error_text();
}

TEST_F(UploadTest, ChunksInAnyOrderReportWhatIsStoredAndCommitOnce) {
  const auto data = pattern_bytes(25);
  auto part = [&](std::uint32_t i) {
    const std::uint64_t off = i * 10, n = std::min<std::uint64_t>(10, data.size() - off);
    return std::pair{chunk("c.bin", n, off, "up-1", i, 3, data.size()),
                     proto::Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n))};
  };
  auto [r2, d2] = part(2);
  auto ex2 = upload(r2, d2);
  EXPECT_TRUE(ex2.have().empty());
  EXPECT_EQ(ex2.digest(), xxh3_64(d2));
  // A short chunk is refused and can be sent again.
  auto [r0, d0] = part(0);
  auto short0 = upload(r0, proto::Bytes(d0.begin(), d0.begin() + 4));
  EXPECT_EQ(short0.error_text().rfind("接收分片失败: ", 0), 0u) << short0.error_text();
  EXPECT_EQ(short0.have(), std::vector<std::uint32_t>{2});
  auto ex0 = upload(r0, d0);
  EXPECT_EQ(ex0.digest(), xxh3_64(d0));
  EXPECT_FALSE(fs::exists(tree.at("share/c.bin")));
  auto [r1, d1] = part(1);
  auto ex1 = upload(r1, d1);
  EXPECT_EQ(ex1.have(), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(ex1.digest(), xxh3_64(d1));
  EXPECT_EQ(slurp(tree.at("share/c.bin")), as_text(data));
  EXPECT_EQ(names_in("share"), std::vector<std::string>{"c.bin"});
  EXPECT_EQ(sessions->session_count(), 0u);
}

TEST_F(UploadTest, AnOldTemporaryFileLongerThanTheUploadIsCutToTheTotal) {
  tree.file("share/t.bin" + chunk_temp_name("", "again"), std::string(100, 'x'));
  auto ex = upload(chunk("t.bin", 4, 0, "again", 0, 1, 4), pattern_bytes(4));
  ASSERT_TRUE(ex.digest()) << ex.error_text();
  EXPECT_EQ(slurp(tree.at("share/t.bin")), as_text(pattern_bytes(4)));
}

TEST_F(UploadTest, ParallelLastChunksRenameOnce) {
  for (int round = 0; round < 20; ++round) {
    const auto data = pattern_bytes(3001, static_cast<std::uint8_t>(round));
    const std::uint64_t half = 1500;
    const std::string id = "par" + std::to_string(round);
    auto a = chunk("p.bin", half, 0, id, 0, 2, data.size());
    auto b = chunk("p.bin", data.size() - half, half, id, 1, 2, data.size());
    auto both = rt.block_on([&]() -> Task<std::pair<Exchange, Exchange>> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (exchange(a, proto::Bytes(data.begin(), data.begin() + static_cast<long>(half))) &&
                         exchange(b, proto::Bytes(data.begin() + static_cast<long>(half), data.end())));
      co_return std::pair{std::get<0>(r), std::get<1>(r)};
    }());
    // A second rename would find no temporary file and answer "落盘失败".
    EXPECT_TRUE(both.first.digest()) << both.first.error_text();
    EXPECT_TRUE(both.second.digest()) << both.second.error_text();
    EXPECT_TRUE(slurp(tree.at("share/p.bin")) == as_text(data));
    EXPECT_EQ(names_in("share"), std::vector<std::string>{"p.bin"});
  }
}

TEST_F(UploadTest, ChunkConflictsAndRefusals) {
  // Two chunks that leave a gap: the last one is a conflict, and the session
  // and its temporary file are dropped.
  EXPECT_TRUE(upload(chunk("g.bin", 3, 0, "gap", 0, 2, 10), pattern_bytes(3)).digest());
  auto gap = upload(chunk("g.bin", 3, 7, "gap", 1, 2, 10), pattern_bytes(3));
  EXPECT_EQ(gap.error_text(), "分片元数据冲突（upload_id 复用）");
  EXPECT_TRUE(names_in("share").empty());

  // The table's refusal comes back as its text.
  EXPECT_TRUE(upload(chunk("o.bin", 5, 0, "ov", 0, 2, 10), pattern_bytes(5)).digest());
  EXPECT_EQ(upload(chunk("o.bin", 5, 4, "ov", 1, 2, 10), pattern_bytes(5)).error_text(), "分片区间重叠");

  // A link where the temporary file goes: the stream is reset, no answer.
  tree.file("outside.bin", "x");
  fs::create_symlink(tree.at("outside.bin"), tree.at("share/l.bin" + chunk_temp_name("", "lnk")));
  auto linked = upload(chunk("l.bin", 1, 0, "lnk", 0, 1, 1), pattern_bytes(1));
  EXPECT_FALSE(linked.first.has_value());
  EXPECT_FALSE(linked.served.has_value());
  EXPECT_EQ(slurp(tree.at("outside.bin")), "x");
}

// Abandoned first chunks hold no descriptor, and one peer's unfinished
// uploads are bounded with a clear answer; another peer still has room.
TEST_F(UploadTest, AbandonedChunksHoldNothingAndAreBounded) {
  ASSERT_TRUE(upload({"warm.bin", 1, 0, std::nullopt}, pattern_bytes(1)).digest());  // pools are up
  const std::size_t fds = open_descriptors();
  for (std::size_t i = 0; i < UploadSessions::kMaxSessionsPerPeer; ++i) {
    auto ex = upload(chunk("f" + std::to_string(i) + ".bin", 10, 0, "ab" + std::to_string(i), 0, 2, 20));
    EXPECT_EQ(ex.error_text().rfind(kTextChunkReceiveFailed, 0), 0u) << ex.error_text();
  }
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_EQ(sessions->session_count(), UploadSessions::kMaxSessionsPerPeer);
  auto full = upload(chunk("more.bin", 10, 0, "more", 0, 2, 20));
  EXPECT_EQ(full.error_text(), kTextTooManyUploads);
  requester = "another peer";
  EXPECT_TRUE(upload(chunk("more.bin", 10, 0, "more", 0, 1, 10), pattern_bytes(10)).digest());
}

// The temporary file removed, or changed in place, under a live session:
// its chunks are not reported stored, and a file that lost them never
// replaces the good target.
TEST_F(UploadTest, ChunksOfATemporaryFileChangedUnderTheSessionAreNotTrusted) {
  const auto data = pattern_bytes(20);
  const proto::Bytes first(data.begin(), data.begin() + 10), second(data.begin() + 10, data.end());
  tree.file("share/r.bin", "good old version");
  ASSERT_TRUE(upload(chunk("r.bin", 10, 0, "rec", 0, 2, 20), first).digest());
  fs::remove(tree.at("share/r.bin" + chunk_temp_name("", "rec")));
  auto next = upload(chunk("r.bin", 10, 10, "rec", 1, 2, 20), second);
  EXPECT_TRUE(next.have().empty());
  ASSERT_TRUE(next.digest()) << next.error_text();
  EXPECT_EQ(slurp(tree.at("share/r.bin")), "good old version");
  auto again = upload(chunk("r.bin", 10, 0, "rec", 0, 2, 20), first);
  EXPECT_EQ(again.have(), std::vector<std::uint32_t>{1});
  ASSERT_TRUE(again.digest()) << again.error_text();
  EXPECT_EQ(slurp(tree.at("share/r.bin")), as_text(data));

  tree.file("share/s.bin", "good old version");
  ASSERT_TRUE(upload(chunk("s.bin", 10, 0, "chg", 0, 2, 20), first).digest());
  {
    std::fstream temp(tree.at("share/s.bin" + chunk_temp_name("", "chg")),
                      std::ios::in | std::ios::out | std::ios::binary);
    temp.seekp(3);
    temp.put('X');
  }
  auto last = upload(chunk("s.bin", 10, 10, "chg", 1, 2, 20), second);
  EXPECT_EQ(last.error_text(), kTextUploadTempChanged);
  EXPECT_EQ(slurp(tree.at("share/s.bin")), "good old version");

  // Chunks are checked side by side: a change in any of them is found
  // (-1: none changed, and the commit goes through).
  const auto many = pattern_bytes(60);
  for (int changed : {0, 4, -1}) {
    SCOPED_TRACE(changed);
    const std::string id = "six" + std::to_string(changed + 1);
    tree.file("share/t.bin", "good old version");
    for (std::uint32_t i = 0; i < 5; ++i)
      ASSERT_TRUE(upload(chunk("t.bin", 10, 10 * i, id, i, 6, 60),
                         proto::Bytes(many.begin() + 10 * i, many.begin() + 10 * (i + 1)))
                      .digest());
    const auto temp = tree.at("share/t.bin" + chunk_temp_name("", id));
    if (changed >= 0) {
      std::fstream f(temp, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10 * changed + 7);
      f.put('X');
    }
    auto tail = upload(chunk("t.bin", 10, 50, id, 5, 6, 60), proto::Bytes(many.begin() + 50, many.end()));
    if (changed < 0) {
      ASSERT_TRUE(tail.digest()) << tail.error_text();
      EXPECT_EQ(slurp(tree.at("share/t.bin")), as_text(many));
      continue;
    }
    EXPECT_EQ(tail.error_text(), kTextUploadTempChanged);
    EXPECT_EQ(slurp(tree.at("share/t.bin")), "good old version");
    EXPECT_FALSE(fs::exists(temp));
  }
  fs::remove(tree.at("share/t.bin"));
  EXPECT_EQ(names_in("share"), (std::vector<std::string>{"r.bin", "s.bin"}));
  EXPECT_EQ(sessions->session_count(), 0u);
}

// The owner of the target's folder links another user's file in under the
// temporary's name between two chunks: the service neither writes into it
// nor gives it away, and the upload ends with the changed-temporary text.
TEST_F(UploadTest, AnotherUsersFileLinkedInAsTheTemporaryIsNeitherWrittenNorGivenAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOwner = 65534, kOther = 23456;
  ASSERT_EQ(::chown(tree.at("share").c_str(), kOwner, kOwner), 0);
  const std::string victim = tree.file("outside/victim.txt", "theirs");
  ASSERT_EQ(::chown(victim.c_str(), kOther, kOther), 0);
  const auto data = pattern_bytes(20);
  ASSERT_TRUE(upload(chunk("v.bin", 10, 0, "lnk", 0, 2, 20), proto::Bytes(data.begin(), data.begin() + 10)).digest());
  const std::string temp = tree.at("share/v.bin" + chunk_temp_name("", "lnk"));
  struct ::stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);  // what the service made is the owner's
  fs::remove(temp);
  ASSERT_EQ(::link(victim.c_str(), temp.c_str()), 0);

  auto next = upload(chunk("v.bin", 10, 10, "lnk", 1, 2, 20), proto::Bytes(data.begin() + 10, data.end()));
  EXPECT_EQ(next.error_text(), kTextUploadTempChanged);
  EXPECT_EQ(slurp(victim), "theirs");
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_gid, kOther);
  EXPECT_FALSE(fs::exists(tree.at("share/v.bin")));
}

// Files of the users' that are named like either kind of temporary and
// were last written hours ago, in writable shares and a read-only one:
// no sweep touches them, at a start, after a restart or a share change.
TEST_F(UploadTest, FilesThatOnlyLookLikeTemporariesSurviveEverySweep) {
  const std::vector<std::string> look_alikes = {
      "share/upload-1702828800000000",            // a microsecond time stamp other tools use
      "share/holiday.jpg.upload-p" + std::string(64, 'a'),
      "docs/sub/upload-0123456789abcdef",
      "docs/holiday.jpg" + chunk_temp_name("", "x"),
      "locked/upload-fedcba9876543210",
      "locked/holiday.jpg" + chunk_temp_name("", "y"),
  };
  const auto hours_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 3h);
  const struct ::timespec when[2] = {{hours_ago, 0}, {hours_ago, 0}};
  for (const auto& f : look_alikes) {
    tree.file(f, "the user's own " + f);
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.at(f).c_str(), when, 0), 0) << f;
  }
  const std::vector<Share> shares = {{"docs", tree.dir("docs")}, {"locked", tree.dir("locked")}};
  auto started = testing::make_context(tree.dir("share"), shares, {"locked"});
  rt.block_on(sweep_stale_uploads(started));
  // A restart, and a share change that makes every share writable.
  rt.block_on(sweep_stale_uploads(testing::make_context(tree.dir("share"), shares, {"locked"})));
  rt.block_on(sweep_stale_uploads(testing::make_context(tree.dir("share"), shares)));
  for (const auto& f : look_alikes) EXPECT_EQ(slurp(tree.at(f)), "the user's own " + f) << f;
}

// The sweep looks only where this service left a temporary file: a folder
// of the share whose calls hang does not hold it up.
TEST_F(UploadTest, TheSweepDoesNotWaitForAHungFolderOfTheShare) {
  std::string why;
  auto hung = linkrill::testing::HangFs::make(tree.at("backing"), why);
  if (!hung) GTEST_SKIP() << why;
  fs::create_directories(hung->root() / "stuck");
  fs::create_directories(hung->root() / "ok");
  ctx = testing::make_context(hung->root().string(), {});
  sessions = ctx->upload_sessions;
  ASSERT_TRUE(upload(chunk("ok/big.bin", 10, 0, "left", 0, 2, 20), pattern_bytes(10)).digest());
  const fs::path temp = hung->root() / ("ok/big.bin" + chunk_temp_name("", "left"));
  ASSERT_TRUE(fs::exists(temp));
  // The upload is abandoned: its table goes with the share change.
  auto changed = testing::make_context(hung->root().string(), {});
  changed->upload_temps = ctx->upload_temps;
  sessions.reset();
  ctx.reset();
  hung->hang({"readdir", "opendir", "getattr", "open"}, {"stuck"});
  std::promise<void> swept;
  std::thread sweeping([&] {
    Runtime own{1};
    own.block_on(sweep_stale_uploads(changed));
    swept.set_value();
  });
  const bool done = swept.get_future().wait_for(20s) == std::future_status::ready;
  hung->release();
  sweeping.join();
  EXPECT_TRUE(done) << "the sweep waited for the hung folder";
  EXPECT_FALSE(fs::exists(temp));
}

// What an abandoned upload leaves goes once nobody holds it: not while the
// table of its session is still in use, not in a share that is read-only
// now (nor in a folder that a read-only share exposes, reached through
// another root), and never a file that took its name since.
TEST_F(UploadTest, AnAbandonedUploadsTemporaryGoesOnlyWhereItIsStillThatFile) {
  const std::vector<Share> shares = {{"docs", tree.dir("docs")}, {"ro", tree.dir("share/inner")}};
  auto store = testing::file_record_store(tree.root() / "record");
  auto record = UploadTempRecord::make(store);
  auto context = [&](std::vector<std::string> read_only) {
    return build_file_service_context(tree.dir("share"), shares, read_only, nullptr, record);
  };
  ctx = context({});
  sessions = ctx->upload_sessions;
  ASSERT_TRUE(upload(chunk("docs/big.bin", 10, 0, "left", 0, 2, 20), pattern_bytes(10)).digest());
  ASSERT_TRUE(upload(chunk("docs/other.bin", 10, 0, "swapped", 0, 2, 20), pattern_bytes(10)).digest());
  ASSERT_TRUE(upload(chunk("inner/nested.bin", 10, 0, "nested", 0, 2, 20), pattern_bytes(10)).digest());
  const std::string left = tree.at("docs/big.bin" + chunk_temp_name("", "left"));
  const std::string swapped = tree.at("docs/other.bin" + chunk_temp_name("", "swapped"));
  const std::string nested = tree.at("share/inner/nested.bin" + chunk_temp_name("", "nested"));
  // A share change while a connection still uses the old table.
  auto locked = context({"docs", "ro"});
  rt.block_on(sweep_stale_uploads(locked));
  EXPECT_TRUE(fs::exists(left));
  // The old table goes; the shares are read-only for now.
  sessions.reset();
  ctx.reset();
  rt.block_on(sweep_stale_uploads(locked));
  EXPECT_TRUE(fs::exists(left));
  EXPECT_TRUE(fs::exists(nested));
  // A user's own file takes one of the names.
  fs::remove(swapped);
  tree.file("docs/other.bin" + chunk_temp_name("", "swapped"), "mine");
  rt.block_on(sweep_stale_uploads(context({"ro"})));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(slurp(swapped), "mine");
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_EQ(UploadTempRecord::make(store)->size(), 1u);  // what a restart reads
  rt.block_on(sweep_stale_uploads(context({})));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_EQ(record->size(), 0u);
  EXPECT_EQ(UploadTempRecord::make(store)->size(), 0u);
}

// The service of the test below, in a process of its own (started by it):
// a chunked upload with one of its two chunks stored and a single-stream
// upload with half its data written when the process is killed.
TEST_F(UploadTest, DISABLED_ServiceKilledWithUploadsUnderWay) {
  const char* dir = std::getenv("LINKRILL_KILLED_SERVICE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by TemporariesOfAKilledServiceGoAtTheNextStart";
  const fs::path base(dir);
  fs::remove_all(tree.root());  // a killed process leaves its own tree behind
  ctx = build_file_service_context((base / "share").string(), {{"docs", (base / "docs").string()}}, {}, nullptr,
                                   UploadTempRecord::make(testing::file_record_store(base / "record")));
  sessions = ctx->upload_sessions;
  ASSERT_TRUE(upload(chunk("docs/big.bin", 10, 0, "cut", 0, 2, 20), pattern_bytes(10)).digest());
  auto [peer, served] = proto::memory_duplex();
  auto single = spawn(rt.executor(), serve_one({"docs/whole.bin", 100, 0, std::nullopt}, std::move(served)));
  const proto::Request req{proto::Request::Write{"docs/whole.bin", 100, 0, std::nullopt}};
  ASSERT_TRUE(rt.block_on(proto::send_frame_timed(*peer.send, req)));
  ASSERT_TRUE(rt.block_on(proto::read_response_timed(*peer.recv)));
  ASSERT_TRUE(rt.block_on(peer.send->write_all(pattern_bytes(50))));
  ::raise(SIGKILL);
}

// A service killed with uploads of both kinds under way: the next start
// removes both temporary files, which were recorded before their first
// byte, and nothing else.
TEST_F(UploadTest, TemporariesOfAKilledServiceGoAtTheNextStart) {
  const std::vector<Share> shares = {{"docs", tree.dir("docs")}};
  tree.dir("share");
  const auto store = testing::file_record_store(tree.root() / "record");
  tree.file("docs/upload-1702828800000000", "look-alike");
  std::string filter = "--gtest_filter=UploadTest.DISABLED_ServiceKilledWithUploadsUnderWay";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  ::setenv("LINKRILL_KILLED_SERVICE_DIR", tree.root().c_str(), 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
  ::unsetenv("LINKRILL_KILLED_SERVICE_DIR");
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<std::string> left;
  for (const auto& name : names_in("docs"))
    if (name != "upload-1702828800000000") left.push_back(name);
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);

  auto restarted = build_file_service_context(tree.at("share"), shares, {}, nullptr, UploadTempRecord::make(store));
  EXPECT_EQ(restarted->upload_temps->sweep(sweep_roots(*restarted)), 2u);
  EXPECT_EQ(names_in("docs"), std::vector<std::string>{"upload-1702828800000000"});
  EXPECT_EQ(UploadTempRecord::make(store)->size(), 0u);
}

// The folder of the target renamed away and made again between two chunks:
// the commit must not land the file in the old folder or report success.
TEST_F(UploadTest, AFolderReplacedBetweenChunksIsNeverReportedStored) {
  tree.dir("share/d");
  const auto data = pattern_bytes(20);
  const proto::Bytes first(data.begin(), data.begin() + 10), second(data.begin() + 10, data.end());
  ASSERT_TRUE(upload(chunk("d/f.bin", 10, 0, "moved", 0, 2, 20), first).digest());
  fs::rename(tree.at("share/d"), tree.at("share/d_old"));
  tree.dir("share/d");
  auto last = upload(chunk("d/f.bin", 10, 10, "moved", 1, 2, 20), second);
  EXPECT_FALSE(last.digest());
  EXPECT_EQ(last.error_text(), kTextUploadFolderChanged);
  EXPECT_FALSE(fs::exists(tree.at("share/d_old/f.bin")));
  EXPECT_TRUE(names_in("share/d").empty());  // no stray temporary file
}

// A target name near the limit (61 three-byte characters) still gets a
// temporary name that fits, and the upload lands under the full name.
TEST_F(UploadTest, LongTargetNamesGetATemporaryNameThatFits) {
  std::string name;
  for (int i = 0; i < 61; ++i) name += "文";
  ASSERT_EQ(name.size(), 183u);
  EXPECT_LE(chunk_temp_name(name, "long").size(), 255u);
  EXPECT_EQ(chunk_temp_name(std::string(181, 'a') + "文", "x").size(), 181u + 73u);  // cut before a character
  const auto data = pattern_bytes(30);
  EXPECT_TRUE(upload(chunk(name, 15, 0, "long", 0, 2, 30), proto::Bytes(data.begin(), data.begin() + 15)).digest());
  auto last = upload(chunk(name, 15, 15, "long", 1, 2, 30), proto::Bytes(data.begin() + 15, data.end()));
  ASSERT_TRUE(last.digest()) << last.error_text();
  EXPECT_EQ(names_in("share"), std::vector<std::string>{name});
  EXPECT_EQ(slurp(tree.at("share/" + name)), as_text(data));
}

// The answer comes only after the rename itself is on storage: the folder
// holding the new name is forced out before WriteDigest, in both modes.
TEST_F(UploadTest, TheFolderIsSyncedAfterTheRenameBeforeTheDigest) {
  std::atomic<int> synced{0};
  std::string watched;
  struct Unwatch {
    ~Unwatch() {
      std::lock_guard<std::mutex> g(g_fsync_mutex);
      g_on_fsync = nullptr;
    }
  } unwatch;
  struct ::stat share {};
  ASSERT_EQ(::stat(tree.at("share").c_str(), &share), 0);
  auto watch = [&](std::string name) {
    std::lock_guard<std::mutex> g(g_fsync_mutex);
    watched = std::move(name);
    synced = 0;
    g_on_fsync = [&](int fd) {
      struct ::stat st {}, entry {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == share.st_ino && st.st_dev == share.st_dev &&
          ::fstatat(fd, watched.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
        ++synced;
    };
  };
  watch("single.bin");
  ASSERT_TRUE(upload({"single.bin", 5, 0, std::nullopt}, pattern_bytes(5)).digest());
  EXPECT_GE(synced.load(), 1);
  watch("chunked.bin");
  ASSERT_TRUE(upload(chunk("chunked.bin", 5, 0, "sync", 0, 1, 5), pattern_bytes(5)).digest());
  EXPECT_GE(synced.load(), 1);
}

// The target is only ever replaced whole: a reader sees the old or the new
// contents, never a mixture or a partial file.
TEST_F(UploadTest, ReadersSeeOldOrNewContentsOnly) {
  const std::string old_text(3 * kTransferPiece, 'o');
  const auto fresh = pattern_bytes(3 * kTransferPiece + 5);
  const std::string new_text = as_text(fresh);
  // The test itself also puts the old contents back whole.
  auto put_old = [&] {
    tree.file("staged.bin", old_text);
    fs::rename(tree.at("staged.bin"), tree.at("share/r.bin"));
  };
  put_old();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = slurp(tree.at("share/r.bin"));
      if (seen != old_text && seen != new_text) ++bad;
      ++reads;
    }
  });
  auto single = upload({"r.bin", fresh.size(), 0, std::nullopt}, fresh);
  put_old();
  const std::uint64_t half = fresh.size() / 2;
  auto c0 = upload(chunk("r.bin", half, 0, "rd", 0, 2, fresh.size()), proto::Bytes(fresh.begin(), fresh.begin() + static_cast<long>(half)));
  auto c1 = upload(chunk("r.bin", fresh.size() - half, half, "rd", 1, 2, fresh.size()),
                   proto::Bytes(fresh.begin() + static_cast<long>(half), fresh.end()));
  done = true;
  reader.join();
  EXPECT_TRUE(single.digest() && c0.digest() && c1.digest());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(slurp(tree.at("share/r.bin")) == new_text);
}

}  // namespace
}  // namespace linkrill::server

namespace linkrill::server {
namespace {

// The same handlers reached through request serving on in-memory streams:
// a Write, the Read of what it stored, and the AckSignals limit (which ends
// the stream without an answer).
TEST_F(UploadTest, ServedThroughRequestServing) {
  auto call = [&](proto::Request req, proto::Bytes data) -> Task<std::vector<Result<Response>>> {
    auto [client, server] = proto::memory_duplex();
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, run_stream_task(std::move(server), "peer", ctx, nullptr));
    std::vector<Result<Response>> got;
    (void)co_await proto::send_frame_timed(*client.send, req);
    (void)co_await client.send->write_all(data);
    (void)co_await client.send->finish();
    for (;;) {
      auto r = co_await proto::read_response_timed(*client.recv);
      const bool more = r && !std::holds_alternative<Response::Error>(r->value) &&
                        !std::holds_alternative<Response::WriteDigest>(r->value) &&
                        !std::holds_alternative<Response::ReadDigest>(r->value) &&
                        !std::holds_alternative<Response::Acked>(r->value);
      const bool length = r && std::holds_alternative<Response::ReadLength>(r->value);
      got.push_back(std::move(r));
      if (length) {
        proto::Bytes raw(std::get<Response::ReadLength>(got.back()->value).len);
        (void)co_await client.recv->read_exact(raw);
        got.push_back(Response{Response::Error{as_text(raw)}});  // the raw bytes, carried as text
      }
      if (!more) break;
    }
    (void)co_await task.join();
    co_return got;
  };
  const proto::Request write{proto::Request::Write{"via.txt", 5, 0, std::nullopt}};
  auto wrote = rt.block_on(call(write, {'h', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(wrote.size(), 2u);
  EXPECT_TRUE(wrote[1] && std::holds_alternative<Response::WriteDigest>(wrote[1]->value));
  const proto::Request read{proto::Request::Read{"via.txt", 1, 3}};
  auto back = rt.block_on(call(read, {}));
  ASSERT_GE(back.size(), 3u);
  EXPECT_EQ(std::get<Response::Error>(back[1]->value).text, "ell");
  EXPECT_TRUE(back[2] && std::holds_alternative<Response::ReadDigest>(back[2]->value));
  const proto::Request acks{proto::Request::AckSignals{std::vector<std::string>(513, "x")}};
  auto refused = rt.block_on(call(acks, {}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].has_value());  // reset, no Response
}

}  // namespace
}  // namespace linkrill::server
