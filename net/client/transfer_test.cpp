// Resumable download and upload over real QUIC on loopback to a real server
// node sharing a scratch folder; the server's test seam counts the Read and
// Write requests it serves and can alter the bytes a Read sends. A scripted
// peer stands in for a server that goes silent part way.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "net/client/download.hpp"
#include "net/client/folder_transfer.hpp"
#include "net/client/test_support.hpp"
#include "net/client/upload.hpp"
#include "net/node/test_support.hpp"
#include "net/common/test_wait.hpp"
#include "net/proto/frame.hpp"
#include "net/server/transfer_test_support.hpp"
#include "tests/support/hang_fs.hpp"
#include "tests/support/hostile_file_service.hpp"

// The order in which files reach storage and get their names: while a test
// watches, this process's fdatasync and rename calls are noted (by path)
// before they go on to the system's own.
namespace sync_watch {
std::mutex mutex;
bool watching = false;
std::vector<std::pair<std::string, std::string>> calls;  // (call, path)

void note(std::string call, std::string path) {
  std::lock_guard g(mutex);
  if (watching) calls.emplace_back(std::move(call), std::move(path));
}

// Run once on the first rename (from, to) or renameat (from, to) call it accepts
// (it returns true), before that call goes on; renames it makes itself are
// not offered to it.
using Hook = std::function<bool(const std::string& from, const std::string& to)>;
Hook before_rename;
Hook before_renameat;
Hook after_renameat;
void offer(Hook& slot, const std::string& from, const std::string& to) {
  Hook hook;
  {
    std::lock_guard g(mutex);
    hook = std::exchange(slot, {});
  }
  if (!hook || hook(from, to)) return;
  std::lock_guard g(mutex);
  if (!slot) slot = std::move(hook);
}
void set(Hook& slot, Hook hook) {
  std::lock_guard g(mutex);
  slot = std::move(hook);
}
}  // namespace sync_watch

extern "C" int fdatasync(int fd) {
  static auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  char path[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::readlink(link.c_str(), path, sizeof path - 1) > 0) sync_watch::note("fdatasync", path);
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto next = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  sync_watch::note("rename", from);
  sync_watch::offer(sync_watch::before_rename, from, to);
  return next(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static auto next = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  sync_watch::offer(sync_watch::before_renameat, from, to);
  const int r = next(from_dir, from, to_dir, to);
  if (r == 0) sync_watch::offer(sync_watch::after_renameat, from, to);
  return r;
}

namespace linkrill::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node::testing::ServerNode;
using server::testing::b3sum;
using server::testing::TempTree;

constexpr std::uint64_t k4M = 4'194'304;

// What the server saw: the offsets of the Reads, the chunk indexes (or -1
// for a single stream) of the Writes, the number of version calls; and how
// many Read pieces starting at
// `corrupt_at` still get one byte flipped (negative: all of them).
struct Watch {
  std::mutex mutex;
  std::vector<std::uint64_t> reads;
  std::vector<std::int64_t> writes;
  int hashes = 0;
  std::uint64_t corrupt_at = ~std::uint64_t{0};
  std::atomic<int> corrupt_left{0};
  std::atomic<std::uint64_t> read_end{0};  // the furthest file offset a Read piece reached

  std::vector<std::uint64_t> read_offsets() {
    std::lock_guard g(mutex);
    return reads;
  }
  std::vector<std::int64_t> written_chunks() {
    std::lock_guard g(mutex);
    return writes;
  }
  int version_calls() {
    std::lock_guard g(mutex);
    return hashes;
  }
  void clear() {
    std::lock_guard g(mutex);
    reads.clear();
    writes.clear();
    hashes = 0;
  }
};

void write_file(const std::string& path, std::uint64_t size, std::uint8_t salt = 0) {
  auto bytes = server::testing::pattern_bytes(static_cast<std::size_t>(size), salt);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class Transfer : public ::testing::Test {
 protected:
  node::testing::Runtime rt;
  ServerNode server{rt};
  std::shared_ptr<node::PeerNode> client = node::testing::make_node(rt);
  std::optional<node::AdmissionWindow> window;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  TempTree local;
  TransferTiming fast{.retry_backoff = 1ms};

  void SetUp() override {
    server.share();
    auto hooks = std::make_shared<server::ServeTestHooks>();
    hooks->on_request = [w = watch](const proto::Request& req) {
      std::lock_guard g(w->mutex);
      if (auto* r = req.get<proto::Request::Read>()) {
        w->reads.push_back(r->offset);
      } else if (auto* wr = req.get<proto::Request::Write>()) {
        w->writes.push_back(wr->chunk ? std::int64_t{wr->chunk->index} : -1);
      } else if (req.is<proto::Request::HashFile>()) {
        ++w->hashes;
      }
    };
    hooks->alter_read = [w = watch](std::uint64_t offset, std::span<std::uint8_t> bytes) {
      for (auto end = w->read_end.load(); end < offset + bytes.size();)
        if (w->read_end.compare_exchange_weak(end, offset + bytes.size())) break;
      if (offset != w->corrupt_at || bytes.empty()) return;
      if (w->corrupt_left.load() == 0) return;
      if (w->corrupt_left.load() > 0) --w->corrupt_left;
      bytes[0] ^= 0xff;
    };
    server.node->file_service()->test_hooks = hooks;
    window.emplace(server.node->open_admission_window(client->identity().fingerprint));
    server.node->ensure_serving_task();
  }

  Session connect() {
    auto conn = node::testing::dial(rt, *client, *server.node);
    EXPECT_TRUE(conn) << conn.error().message();
    Session s;
    s.peer_fingerprint = server.node->identity().fingerprint;
    s.remote = (*conn)->remote_address();
    s.connection = *conn;
    return s;
  }

  TransferClient transfer_client() { return TransferClient{connect(), std::nullopt}; }

  Result<proto::EntryMeta> download(TransferClient& c, const std::string& remote, const fs::path& target,
                                    ProgressFn progress = {}, CancelFlag cancel = {}) {
    return rt.run(download_file(c, remote, target, std::move(progress), std::move(cancel), fast));
  }
  Result<proto::EntryMeta> upload(TransferClient& c, const fs::path& file, const std::string& remote,
                                  ProgressFn progress = {}, CancelFlag cancel = {}) {
    return rt.run(upload_file(c, file, remote, std::move(progress), std::move(cancel), fast));
  }

  std::string remote_file(const std::string& name, std::uint64_t size, std::uint8_t salt = 0) {
    write_file(server.docs + "/" + name, size, salt);
    return "docs/" + name;
  }

  static std::optional<DownloadProgress> record_of(const fs::path& target) {
    auto text = read_text(path_with_suffix(target, ".download-part.json"));
    if (!text) return std::nullopt;
    return parse_download_progress(*text);
  }
  static bool part_exists(const fs::path& target) { return fs::exists(path_with_suffix(target, ".download-part")); }
  static bool record_exists(const fs::path& target) {
    return fs::exists(path_with_suffix(target, ".download-part.json"));
  }
};

TEST(ChunkPlan, EdgesOfTheChunkLength) {
  EXPECT_TRUE(plan_chunks(0).empty());
  EXPECT_EQ(plan_chunks(2'097'152), (std::vector<ChunkRange>{{0, 2'097'152}}));
  EXPECT_EQ(plan_chunks(k4M + 1), (std::vector<ChunkRange>{{0, k4M}, {k4M, 1}}));
  const auto big = plan_chunks(17'179'869'185);
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_EQ(big[0].len, 4'194'305u);
  EXPECT_EQ(big.back().len, 4'190'210u);
  EXPECT_EQ(plan_chunks(17'179'869'184).size(), 4096u);
}

TEST(ResumeRecords, ExactKeysAndStrictReading) {
  DownloadProgress p{5, {2, 0}, "fp", "docs/a b", std::string(64, 'a')};
  const std::string text = encode_download_progress(p);
  EXPECT_EQ(text, R"({"size":5,"done":[0,2],"fingerprint":"fp","remote":"docs/a b","version":")" +
                      std::string(64, 'a') + R"("})");
  EXPECT_EQ(parse_download_progress(text), p);
  for (std::string bad : {R"({"size":5,"done":[0],"fingerprint":"f","remote":"r"})",
                          R"({"size":5,"size":5,"done":[],"fingerprint":"f","remote":"r","version":"v"})",
                          R"({"size":-1,"done":[],"fingerprint":"f","remote":"r","version":"v"})",
                          R"({"size":5,"done":[4294967296],"fingerprint":"f","remote":"r","version":"v"})", "{", ""})
    EXPECT_FALSE(parse_download_progress(bad)) << bad;

  UploadSession u{std::string(32, 'f'), 9, "fp:docs/x:" + std::string(64, '0')};
  EXPECT_EQ(encode_upload_session(u),
            R"({"upload_id":")" + u.upload_id + R"(","size":9,"binding":")" + u.binding + R"("})");
  EXPECT_EQ(parse_upload_session(encode_upload_session(u)), u);
  EXPECT_FALSE(parse_upload_session(R"({"upload_id":"x","size":"9","binding":"b"})"));
  for (std::string id : {std::string("../../etc/x"), std::string(200, 'a'), std::string(), std::string(32, 'A'),
                         std::string(31, 'a'), std::string(33, 'a')})
    EXPECT_FALSE(parse_upload_session(encode_upload_session({id, 9, "b"}))) << id;
}

// A record is replaced whole, never truncated and rewritten in place: a
// reader of the old one still reads it whole, and nothing is left beside it.
TEST(ResumeRecords, ReplacedWholeThroughATemporarySibling) {
  TempTree dir;
  const fs::path record = dir.at("t.bin.download-part.json");
  write_record(record, "old record");
  std::ifstream old_reader(record, std::ios::binary);
  write_record(record, "the new record");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "old record");
  EXPECT_EQ(read_text(record), "the new record");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.root())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"t.bin.download-part.json"});
}

// A power cut after the rename must find the new record's bytes: they reach
// storage before the name does.
TEST(ResumeRecords, TheNewRecordIsOnStorageBeforeItTakesTheName) {
  TempTree dir;
  const fs::path record = dir.at("t.bin.download-part.json");
  const std::string temp = record_temporary(record).string();
  {
    std::lock_guard g(sync_watch::mutex);
    sync_watch::calls.clear();
    sync_watch::watching = true;
  }
  ASSERT_TRUE(write_record(record, "the record"));
  std::lock_guard g(sync_watch::mutex);
  sync_watch::watching = false;
  using Call = std::pair<std::string, std::string>;
  EXPECT_EQ(sync_watch::calls, (std::vector<Call>{{"fdatasync", temp}, {"rename", temp}}));
  EXPECT_EQ(record_temporary(record).filename(), "t.bin.download-part.tmp");
}

TEST(ResumeRecords, SuffixKeepsRawPathBytes) {
  EXPECT_EQ(path_with_suffix("dir/report.pdf", ".download-part").native(), "dir/report.pdf.download-part");
  EXPECT_EQ(path_with_suffix("a\xff", ".x").native(), "a\xff.x");
}

// Both directions at the sizes where the engines change their way.
TEST_F(Transfer, EdgeSizesBothWays) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> reads;
    std::vector<std::int64_t> writes;
    bool record_during_download;
    int version_calls;  // of the download: one range read in one go needs one
  };
  const Case cases[] = {
      {0, {}, {-1}, false, 1},
      {2'097'151, {0}, {-1}, false, 1},
      {2'097'152, {0}, {0}, true, 2},
      {k4M + 1, {0, k4M}, {0, 1}, true, 2},
  };
  TransferClient c = transfer_client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    watch->clear();
    const std::string name = "f" + std::to_string(k.size);
    const std::string remote = remote_file(name, k.size, 7);
    const fs::path target = local.at("down/" + name);
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    bool record_seen = false;
    auto got = download(c, remote, target, [&](std::uint64_t done, std::uint64_t total) {
      std::lock_guard g(m);
      reports.emplace_back(done, total);
      if (done > 0) record_seen = record_seen || record_exists(target);
    });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size, k.size);
    EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/" + name));
    auto reads = watch->read_offsets();
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, k.reads);
    EXPECT_EQ(watch->version_calls(), k.version_calls);
    EXPECT_EQ(record_seen, k.record_during_download);
    EXPECT_FALSE(part_exists(target));
    EXPECT_FALSE(record_exists(target));
    if (k.size == 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(reports.back(), std::make_pair(k.size, k.size));
    }
    for (auto [done, total] : reports) EXPECT_LE(done, total);

    const std::string up_name = "up" + std::to_string(k.size);
    auto up = upload(c, target, "docs/" + up_name);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->size, k.size);
    EXPECT_EQ(b3sum(server.docs + "/" + up_name), b3sum(target.string()));
    auto writes = watch->written_chunks();
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, k.writes);
    EXPECT_FALSE(fs::exists(path_with_suffix(target, ".upload-part.json")));
  }
}

// A manager's session is one connection: a stream whose reader has stopped
// (a slow disk under one chunk) holds up neither a listing nor another
// download on it, and still gets all its bytes once it reads again.
TEST_F(Transfer, AStoppedReaderHoldsUpNoOtherRequestOnItsConnection) {
  constexpr std::uint64_t kBig = 32u << 20;  // far more than the connection's send window
  const std::string stalled_file = remote_file("stalled.bin", kBig, 3);
  const std::string six = remote_file("six.bin", 6u << 20, 4);
  TransferClient c = transfer_client();
  auto stalled = rt.run(c.primary.connection->open_bi());
  ASSERT_TRUE(stalled) << stalled.error().message();
  const proto::Request read{proto::Request::Read{stalled_file, 0, std::nullopt}};
  ASSERT_TRUE(rt.run(proto::send_frame_timed(*stalled->send, read)));
  ASSERT_TRUE(rt.run(stalled->send->finish()));
  // The server has read well past the credit the reader gave.
  for (int waited = 0; watch->read_end.load() < (3u << 20); ++waited) {
    ASSERT_LT(waited, 60'000) << "the server read only " << watch->read_end.load();
    std::this_thread::sleep_for(1ms);
  }

  auto listed = rt.run(list_dir_rpc(c.primary, "docs"));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const auto& e) { return e.name == "six.bin"; }));
  const fs::path target = local.at("down/six.bin");
  auto got = download(c, six, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/six.bin"));

  auto rest = rt.run(server::testing::fetch(*stalled->recv));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(*rest == server::testing::pattern_bytes(kBig, 3));
}

TEST_F(Transfer, DroppedConnectionResumesWithOnlyTheMissingChunks) {
  const std::uint64_t size = 2 * k4M + 1;  // three chunks
  const std::string remote = remote_file("big.bin", size, 3);
  const fs::path target = local.at("big.bin");
  {
    TransferClient c = transfer_client();
    auto conn = c.primary.connection;
    // Dropped once a chunk is recorded (progress may show one before).
    auto got = download(c, remote, target, [conn, &target](std::uint64_t done, std::uint64_t) {
      if (done > 0 && record_exists(target)) conn->close(0, "dropped by the test");
    });
    ASSERT_FALSE(got);
    EXPECT_FALSE(is_cancelled(got.error()));
  }
  ASSERT_TRUE(part_exists(target));
  auto rec = record_of(target);
  ASSERT_TRUE(rec);
  ASSERT_FALSE(rec->done.empty());

  watch->clear();
  TransferClient again = transfer_client();
  std::vector<std::uint64_t> first_reports;
  std::mutex m;
  auto got = download(again, remote, target, [&](std::uint64_t done, std::uint64_t) {
    std::lock_guard g(m);
    first_reports.push_back(done);
  });
  ASSERT_TRUE(got) << got.error().message();
  std::uint64_t recorded = 0;
  std::vector<std::uint64_t> missing;
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (rec->done.contains(i)) recorded += plan_chunks(size)[i].len;
    else missing.push_back(plan_chunks(size)[i].offset);
  }
  auto reads = watch->read_offsets();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, missing);
  ASSERT_FALSE(first_reports.empty());
  EXPECT_EQ(first_reports.front(), recorded);
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/big.bin"));
  EXPECT_FALSE(part_exists(target));
  EXPECT_FALSE(record_exists(target));
}

TEST_F(Transfer, AlteredChunkIsRetriedAndThreeFailuresKeepTheOthers) {
  const std::uint64_t size = 2 * k4M + 1;
  const std::string remote = remote_file("c.bin", size, 5);
  const fs::path target = local.at("c.bin");
  TransferClient c = transfer_client();

  // Once: the second attempt brings the right bytes.
  watch->corrupt_at = k4M;
  watch->corrupt_left = 1;
  auto got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/c.bin"));
  auto reads = watch->read_offsets();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), k4M), 2);

  // Always: the chunk fails after three attempts, the others are recorded.
  fs::remove(target);
  watch->clear();
  watch->corrupt_left = -1;
  got = download(c, remote, target);
  ASSERT_FALSE(got);
  const std::string text = got.error().message();
  EXPECT_TRUE(text.starts_with("块 [4194304+4194304) 重传 3 次仍失败: 分片校验失败（offset 4194304：XXH3 不符: 本地 0x"))
      << text;
  EXPECT_NE(text.find(" 服务器 0x"), std::string::npos) << text;
  reads = watch->read_offsets();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), k4M), 3);
  auto rec = record_of(target);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->done, (std::set<std::uint32_t>{0, 2}));
  EXPECT_TRUE(part_exists(target));

  // The next attempt fetches only that chunk.
  watch->clear();
  watch->corrupt_left = 0;
  got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(watch->read_offsets(), std::vector<std::uint64_t>{k4M});
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/c.bin"));
}

// A matching record beside a missing part file must not survive a fresh
// start that finishes no chunk: the next attempt would trust zeros.
TEST_F(Transfer, FreshStartDropsAStaleRecord) {
  const std::uint64_t size = k4M + 1;
  const std::string remote = remote_file("s.bin", size, 9);
  const fs::path target = local.at("s.bin");
  TransferClient c = transfer_client();
  auto version = rt.run(file_version_rpc(c.primary, remote));
  ASSERT_TRUE(version);
  write_record(path_with_suffix(target, ".download-part.json"),
               encode_download_progress({size, {0}, c.primary.peer_fingerprint, remote, *version}));

  watch->corrupt_at = 0;
  watch->corrupt_left = -1;
  watch->clear();
  auto got = download(c, remote, target);
  ASSERT_FALSE(got);
  auto rec = record_of(target);
  EXPECT_TRUE(!rec || !rec->done.contains(0));

  watch->corrupt_left = 0;
  watch->clear();
  got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(watch->read_offsets(), std::vector<std::uint64_t>{0});
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/s.bin"));
}

TEST_F(Transfer, VersionChangeDiscardsAndCancelRemovesWhatOtherFailuresKeep) {
  // A chunked file changes (same size) once the data is through: the
  // version asked for at the end differs from the first.
  const std::uint64_t size = kChunkThreshold;
  const std::string changing = remote_file("v.bin", size, 1);
  const std::string server_path = server.docs + "/v.bin";
  auto hooks = std::make_shared<server::ServeTestHooks>(*server.node->file_service()->test_hooks);
  auto asks = std::make_shared<std::atomic<int>>(0);
  hooks->on_request = [server_path, asks, size, first = hooks->on_request](const proto::Request& req) {
    if (req.is<proto::Request::HashFile>() && ++*asks == 2) write_file(server_path, size, 2);
    first(req);
  };
  // Replaced before the connection exists: the server reads its hooks as it takes a connection.
  server.node->file_service()->test_hooks = hooks;
  TransferClient c = transfer_client();
  const fs::path target = local.at("v.bin");
  auto got = download(c, changing, target);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kTextDownloadDiscarded);
  EXPECT_FALSE(part_exists(target));
  EXPECT_FALSE(record_exists(target));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(asks->load(), 2);

  // Cancelled after the first chunk: neither part file nor record stays.
  const std::string big = remote_file("x.bin", 2 * k4M + 1, 4);
  const fs::path x = local.at("x.bin");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  got = download(c, big, x, [flag](std::uint64_t done, std::uint64_t) {
    if (done > 0) *flag = true;
  }, flag);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_cancelled(got.error()));
  EXPECT_EQ(got.error().message(), Cancelled::kText);
  EXPECT_FALSE(part_exists(x));
  EXPECT_FALSE(record_exists(x));
  EXPECT_FALSE(fs::exists(x));

  // A folder is refused before anything local is touched.
  got = download(c, "docs", local.at("d"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kTextNotAFileEntry);
  EXPECT_FALSE(part_exists(local.at("d")));
}

// The server's first version is asked for while the chunks arrive; when it
// fails, no new chunk starts and nothing is left that a later attempt could
// trust (no record was written without a version).
TEST_F(Transfer, AFailedFirstVersionEndsTheDownloadAndLeavesNothing) {
  const std::string remote = remote_file("gone.bin", 3 * k4M, 2);
  const std::string server_path = server.docs + "/gone.bin";
  const std::string moved = server.docs + "/moved.bin";
  auto hooks = std::make_shared<server::ServeTestHooks>(*server.node->file_service()->test_hooks);
  hooks->on_request = [server_path, moved](const proto::Request& req) {
    if (req.is<proto::Request::HashFile>()) fs::rename(server_path, moved);
  };
  server.node->file_service()->test_hooks = hooks;
  const fs::path target = local.at("gone.bin");
  TransferClient c = transfer_client();
  auto got = download(c, remote, target);
  ASSERT_FALSE(got);
  EXPECT_FALSE(is_cancelled(got.error()));
  EXPECT_FALSE(part_exists(target));
  EXPECT_FALSE(record_exists(target));
  EXPECT_FALSE(fs::exists(target));
}

// Two downloads into one target: the second is refused at once while the
// first holds the part file, even when the first has all its bytes and has
// not yet renamed; the first ends with its own file. A part file replaced
// under a download is never renamed over the target.
TEST_F(Transfer, ADownloadHoldsItsTargetFromTheStartToTheRename) {
  const std::string one = remote_file("one.bin", 3 * k4M, 1);
  const std::string two = remote_file("two.bin", 3 * k4M, 2);
  const fs::path target = local.at("same.bin");
  TransferClient a = transfer_client();
  TransferClient b = transfer_client();
  std::atomic<bool> full{false};
  std::optional<Result<proto::EntryMeta>> second;
  // At 100 % the first download waits while the second one runs.
  auto got = download(a, one, target, [&](std::uint64_t done, std::uint64_t total) {
    if (done == total && !full.exchange(true)) second = rt.run(download_file(b, two, target, {}, {}, fast));
  });
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), kTextTargetBusy);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/one.bin"));
  EXPECT_FALSE(part_exists(target));
  EXPECT_FALSE(record_exists(target));

  // Once the first has ended, the same target is free again.
  got = download(b, two, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/two.bin"));

  full = false;
  const fs::path other = local.at("other.bin");
  write_file(other, 3 * k4M, 9);
  got = download(a, one, target, [&](std::uint64_t done, std::uint64_t total) {
    if (done == total && !full.exchange(true)) fs::rename(other, path_with_suffix(target, ".download-part"));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kTextPartReplaced);
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/two.bin"));
  EXPECT_FALSE(record_exists(target));
}

// Another file put at the part file's name between the last check and the
// rename takes the target's name: the download says so instead of
// reporting the other file's bytes as the download.
TEST_F(Transfer, APartFileSwappedJustBeforeTheRenameFailsTheDownload) {
  TransferClient c = transfer_client();
  for (const std::uint64_t size : {std::uint64_t{5000}, 2 * k4M}) {
    SCOPED_TRACE(size);
    const std::string remote = remote_file("swap.bin", size, 1);
    const fs::path target = local.at("swap.bin");
    const std::string part = path_with_suffix(target, ".download-part").string();
    const fs::path other = local.at("other.bin");
    write_file(other, size, 9);
    sync_watch::set(sync_watch::before_rename, [&](const std::string& from, const std::string&) {
      if (from != part) return false;
      fs::rename(other, part);
      return true;
    });
    auto got = download(c, remote, target);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kTextPartReplaced);
    EXPECT_FALSE(record_exists(target));
    fs::remove(target);
  }
}

// Names up to the longest a download target may have keep their resume
// records in both directions; a record that cannot be written fails the
// download instead of leaving it without one.
TEST_F(Transfer, LongNamesKeepTheirRecordsAndAFailedRecordWriteIsAnError) {
  const std::string name(230, 'n');
  const std::uint64_t size = 2 * k4M + 1;
  const std::string remote = remote_file(name, size, 4);
  const fs::path target = local.at(name);
  ASSERT_TRUE(check_download_target(target));
  {
    TransferClient c = transfer_client();
    auto conn = c.primary.connection;
    // Dropped once a chunk is recorded (progress may show one before).
    auto got = download(c, remote, target, [conn, &target](std::uint64_t done, std::uint64_t) {
      if (done > 0 && record_exists(target)) conn->close(0, "dropped by the test");
    });
    ASSERT_FALSE(got);
  }
  auto rec = record_of(target);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->done.empty());
  TransferClient c = transfer_client();
  watch->clear();
  auto got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(watch->read_offsets().size(), 3u);
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/" + name));

  // Upward from the same 230-byte name: the record stays after a drop.
  {
    TransferClient d = transfer_client();
    auto conn = d.primary.connection;
    const fs::path up_record = path_with_suffix(target, ".upload-part.json");
    auto up = upload(d, target, "docs/up.bin", [conn, up_record](std::uint64_t done, std::uint64_t) {
      // The record is there before the first chunk goes.
      if (done > 0 && fs::exists(up_record)) conn->close(0, "dropped by the test");
    });
    ASSERT_FALSE(up);
  }
  EXPECT_TRUE(fs::exists(path_with_suffix(target, ".upload-part.json")));

  // A record that cannot take its name.
  const std::string blocked = remote_file("blocked.bin", size, 5);
  const fs::path blocked_at = local.at("blocked.bin");
  fs::create_directories(path_with_suffix(blocked_at, ".download-part.json") / "in the way");
  got = download(c, blocked, blocked_at);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(kTextRecordWriteFailed), std::string::npos) << got.error().message();
}

// What a download killed at the wrong moment leaves is cleared by the next
// start: a record temporary, and a record beside a target that already holds
// the server's version (nothing is fetched again for it).
TEST_F(Transfer, TheNextStartClearsWhatAKilledDownloadLeft) {
  TransferClient c = transfer_client();
  // Killed while writing a record; the next download of that target is a
  // small one, which writes no record of its own.
  const fs::path small = local.at("t.bin");
  const fs::path temp = record_temporary(path_with_suffix(small, ".download-part.json"));
  std::ofstream(temp) << "{\"size\":";
  auto got = download(c, remote_file("t.bin", 1000, 3), small);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(fs::exists(temp));

  // Killed between the rename and the record's removal.
  const std::uint64_t size = 2 * k4M + 1;
  const std::string remote = remote_file("k.bin", size, 6);
  const fs::path target = local.at("k.bin");
  const fs::path record = path_with_suffix(target, ".download-part.json");
  got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  auto version = rt.run(file_version_rpc(c.primary, remote));
  ASSERT_TRUE(version);
  ASSERT_TRUE(write_record(record, encode_download_progress({size, {0, 1, 2}, c.primary.peer_fingerprint, remote,
                                                             *version})));
  watch->clear();
  got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(watch->read_offsets().empty());
  EXPECT_FALSE(record_exists(target));
  EXPECT_FALSE(part_exists(target));
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/k.bin"));

  // The same record beside a target of other bytes: the file comes again.
  ASSERT_TRUE(write_record(record, encode_download_progress({size, {0, 1, 2}, c.primary.peer_fingerprint, remote,
                                                             *version})));
  write_file(target, size, 7);
  watch->clear();
  got = download(c, remote, target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(watch->read_offsets().size(), 3u);
  EXPECT_EQ(b3sum(target.string()), b3sum(server.docs + "/k.bin"));
}

// Sends chunk `index` of `file` under `upload_id` as the engine would.
Task<Result<void>> send_raw_chunk(std::shared_ptr<quic::Connection> conn, std::string remote, std::string upload_id,
                                  proto::Bytes data, std::uint32_t index, std::uint32_t count) {
  const ChunkRange c = plan_chunks(data.size())[index];
  LR_CO_TRY_ASSIGN(proto::BiStream s, co_await conn->open_bi());
  const proto::Request req{
      proto::Request::Write{remote, c.len, c.offset, proto::ChunkMeta{upload_id, index, count, data.size()}}};
  LR_CO_TRY(co_await proto::send_frame_timed(*s.send, req));
  LR_CO_TRY(co_await proto::read_response_timed(*s.recv));
  LR_CO_TRY(co_await s.send->write_all(std::span<const std::uint8_t>(data.data() + c.offset, c.len)));
  LR_CO_TRY(co_await s.send->finish());
  LR_CO_TRY_ASSIGN(proto::Response last, co_await proto::read_response_timed(*s.recv));
  if (!last.get<proto::Response::WriteDigest>()) co_return fail(ErrorKind::Other, "no digest");
  co_return Result<void>{};
}

// The server's list arrives with the reply to a Write, so the first chunk of
// each of the four workers goes again; every later chunk it lists is skipped.
TEST_F(Transfer, UploadResumeSkipsChunksTheServerHolds) {
  const std::uint64_t size = 4 * k4M + 1;  // five chunks
  const std::string file = local.at("u.bin");
  write_file(file, size, 6);
  TransferClient c = transfer_client();
  const std::string remote = "docs/u.bin";
  const std::string id(32, 'a');
  auto data = server::testing::pattern_bytes(size, 6);
  for (std::uint32_t i : {0u, 2u, 4u})
    ASSERT_TRUE(rt.run(send_raw_chunk(c.primary.connection, remote, id, data, i, 5)));
  const std::string binding = c.primary.peer_fingerprint + ":" + remote + ":" + b3sum(file);
  write_record(path_with_suffix(file, ".upload-part.json"), encode_upload_session({id, size, binding}));

  watch->clear();
  std::atomic<std::uint64_t> last{0};
  auto got = upload(c, file, remote, [&last](std::uint64_t done, std::uint64_t) {
    std::uint64_t seen = last.load();
    while (done > seen && !last.compare_exchange_weak(seen, done)) {
    }
  });
  ASSERT_TRUE(got) << got.error().message();
  auto writes = watch->written_chunks();
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(last.load(), size);
  EXPECT_EQ(b3sum(server.docs + "/u.bin"), b3sum(file));
  EXPECT_FALSE(fs::exists(path_with_suffix(file, ".upload-part.json")));

  // A changed local file draws a new upload id: every chunk goes again.
  write_file(file, size, 8);
  const std::string stale = encode_upload_session({id, size, binding});
  write_record(path_with_suffix(file, ".upload-part.json"), stale);
  watch->clear();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  got = upload(c, file, remote, [flag](std::uint64_t, std::uint64_t) { *flag = true; }, flag);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_cancelled(got.error()));
  EXPECT_FALSE(fs::exists(path_with_suffix(file, ".upload-part.json")));
  got = upload(c, file, remote);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(b3sum(server.docs + "/u.bin"), b3sum(file));
}

// A refusal after which the server holds nothing of the upload (here: its
// temporary file changed before the commit) ends the upload with the
// server's own text; the chunk is not sent again, which would only start a
// new upload of that one chunk and leave its temporary file behind.
TEST_F(Transfer, AnUploadTheServerRefusedForGoodIsNotSentAgain) {
  const std::uint64_t size = 4 * k4M + 1;  // five chunks, four workers
  const std::string file = local.at("r.bin");
  write_file(file, size, 2);
  // The fifth chunk goes once one of the first four is stored: then the
  // first byte of each of them changes in the server's temporary file.
  auto hooks = std::make_shared<server::ServeTestHooks>(*server.node->file_service()->test_hooks);
  hooks->on_request = [docs = server.docs, first = hooks->on_request](const proto::Request& req) {
    first(req);
    auto* w = req.get<proto::Request::Write>();
    if (!w || !w->chunk || w->chunk->index != 4) return;
    for (const auto& e : fs::directory_iterator(docs)) {
      if (e.path().filename().string().find(".upload-p") == std::string::npos) continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      for (std::uint64_t at = 0; at < 4 * k4M; at += k4M) {
        char c = 0;
        f.seekg(static_cast<std::streamoff>(at));
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x5a);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(&c, 1);
      }
    }
  };
  server.node->file_service()->test_hooks = hooks;
  TransferClient c = transfer_client();
  watch->clear();
  auto got = upload(c, file, "docs/r.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), proto::kTextUploadTempChanged);
  EXPECT_EQ(watch->written_chunks().size(), 5u);
  EXPECT_FALSE(fs::exists(server.docs + "/r.bin"));
  for (const auto& e : fs::directory_iterator(server.docs))
    EXPECT_EQ(e.path().filename().string().find(".upload-p"), std::string::npos) << e.path();
}

// A peer that goes silent after 64 KiB of raw data, both ways and in both
// ways of moving a file: a cancel once it is silent ends the transfer with
// "已取消" (long before any of the default deadlines; an upload whose every
// byte the peer acknowledged awaits its verdict within the read's deadline,
// then asks for the file's version, which is not the one sent), and without
// a cancel the deadline of a piece (or of the frame awaited once all bytes
// are out) ends every attempt.
TEST(SilentPeer, CancelEndsTheTransferAndDeadlinesEndTheAttempts) {
  quic::testing::Runtime rt;
  testing::LoopbackPeers peers{rt};
  TempTree dir;
  auto script = std::make_shared<linkrill::testing::HostileScript>();
  const std::uint64_t one_range = 1'048'576, chunked = 3 * 1'048'576, beyond_buffers = 3 * k4M;
  script->content = [&](const std::string& path) -> std::optional<std::string> {
    if (path == "small") return std::string(one_range, 's');
    if (path == "big") return std::string(chunked, 'b');
    return std::nullopt;
  };
  script->silent_after = 65'536;
  write_file(dir.at("small"), one_range);
  write_file(dir.at("big"), chunked);
  write_file(dir.at("huge"), beyond_buffers);
  struct Case {
    bool upload;
    std::string name;
    std::vector<std::string_view> late;  // what may end the last attempt without a cancel
  };
  const Case cases[] = {
      {false, "small", {kTextPieceReadTimeout}},
      {false, "big", {kTextPieceReadTimeout}},
      {true, "small", {proto::kTextFrameReadTimeout}},
      {true, "big", {proto::kTextFrameReadTimeout}},
      // More than the connection buffers for sending: a write waits too.
      {true, "huge", {kTextPieceSendTimeout, proto::kTextFrameReadTimeout}},
  };
  auto run = [&](const Case& k, CancelFlag cancel, TransferTiming timing) -> Task<Result<proto::EntryMeta>> {
    TransferClient c{peers.connect(linkrill::testing::hostile_file_service(script)), std::nullopt};
    if (k.upload) co_return co_await upload_file(c, dir.at(k.name), k.name, {}, cancel, timing);
    co_return co_await download_file(c, k.name, dir.at("down-" + k.name), {}, cancel, timing);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.upload ? "up " : "down ") + k.name);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    script->silenced = 0;
    auto cancel_later = [&]() -> Task<Result<proto::EntryMeta>> {
      for (int i = 0; i < 2000 && script->silenced == 0; ++i) co_await quic::testing::sleep(10ms);
      if (script->silenced == 0) co_return fail(ErrorKind::TimedOut, "the peer never went silent");
      cancel->store(true);
      co_await quic::testing::sleep(20s);
      co_return fail(ErrorKind::TimedOut, "still running 20 s after the cancel");
    };
    auto raced = [&]() -> Task<Result<proto::EntryMeta>> {
      using namespace asio::experimental::awaitable_operators;
      TransferTiming patient;
      patient.frames.read = 5s;
      auto r = co_await (run(k, cancel, patient) || cancel_later());
      co_return std::visit([](auto& x) { return std::move(x); }, r);
    };
    auto got = rt.run(raced());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), Cancelled::kText);

    // Short enough for a quick test, long enough that only the silence can reach them on a loaded machine.
    TransferTiming quick{.retry_backoff = 1ms, .piece = 1s};
    quick.frames = {1s, 1s};
    got = rt.run(with_timeout(30s, run(k, {}, quick), Error(ErrorKind::Other, "still running after 30 s")));
    ASSERT_FALSE(got);
    const std::string text = got.error().message();
    EXPECT_TRUE(std::any_of(k.late.begin(), k.late.end(), [&](auto t) { return text.ends_with(t); })) << text;
  }
}

// Progress is what has reached the other end, shown as soon as it is known:
// a download's chunks as they land, also while the server still works out
// the file's version, and the part of each chunk received so far; a resumed
// download's chunks on disk before that version is asked for; an upload's
// bytes as far as a server that takes nothing has acknowledged them (its
// receive windows), never what waits in our send buffer.
TEST(SlowPeer, ProgressCountsWhatReachedTheOtherEnd) {
  quic::testing::Runtime rt;
  testing::LoopbackPeers peers{rt};
  TempTree dir;
  auto script = std::make_shared<linkrill::testing::HostileScript>();
  const std::uint64_t size = 3 * k4M;
  const auto bytes = server::testing::pattern_bytes(size, 3);
  const std::string content(bytes.begin(), bytes.end());
  script->content = [&](const std::string& path) -> std::optional<std::string> {
    if (path == "big") return content;
    return std::nullopt;
  };
  std::atomic<std::uint64_t> shown{0};
  ProgressFn progress = [&](std::uint64_t done, std::uint64_t) {
    for (std::uint64_t was = shown.load(); done > was && !shown.compare_exchange_weak(was, done);) {
    }
  };
  TransferClient c{peers.connect(linkrill::testing::hostile_file_service(script)), std::nullopt};
  const TransferTiming quick{.retry_backoff = 1ms};

  // The version is answered only once some progress was shown.
  script->answer_hash_when = [&] { return shown.load() > 0; };
  auto got = rt.run(download_file(c, "big", dir.at("fresh"), progress, {}, quick));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(script->hash_waits_given_up.load(), 0);

  // Two of the three chunks on disk from an earlier attempt.
  const fs::path target = dir.at("resumed");
  {
    std::ofstream part(path_with_suffix(target, ".download-part"), std::ios::binary);
    part.write(content.data(), static_cast<std::streamsize>(2 * k4M));
    part.write(std::string(k4M, '\0').data(), static_cast<std::streamsize>(k4M));
  }
  ASSERT_TRUE(write_record(path_with_suffix(target, ".download-part.json"),
                           encode_download_progress({size, {0, 1}, c.primary.peer_fingerprint, "big",
                                                     to_hex(blake3_256(content))})));
  shown = 0;
  script->answer_hash_when = [&] { return shown.load() >= 2 * k4M; };
  const int reads_before = script->reads.load();
  got = rt.run(download_file(c, "big", target, progress, {}, quick));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(script->hash_waits_given_up.load(), 0);
  EXPECT_EQ(script->reads.load() - reads_before, 1);
  EXPECT_EQ(server::testing::slurp(target.string()), content);

  // Chunks whose bytes stop half way: what arrived of them shows, and no more.
  // The download is cancelled once all three halves have shown (the stall
  // time-out is only the backstop), so a slow machine cannot end it first.
  script->silent_after = 2 * 1'048'576;
  shown = 0;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t cancel_at = 3 * *script->silent_after;
  ProgressFn until_all_shown = [&](std::uint64_t done, std::uint64_t total) {
    progress(done, total);
    if (shown.load() >= cancel_at) cancel->store(true);
  };
  const TransferTiming backstop{.retry_backoff = 1ms, .piece = 3s};
  got = rt.run(download_file(c, "big", dir.at("cut"), until_all_shown, cancel, backstop));
  ASSERT_FALSE(got);
  EXPECT_EQ(shown.load(), 3 * *script->silent_after);

  // Four chunks go out at once to a server that reads none of their bytes:
  // each stream's receive window is what it can have acknowledged. Cancelled
  // once that much shows (less each stream's request frame), else ended by
  // the stall.
  script->silent_after = 0;
  const std::string up = dir.at("up");
  write_file(up, 4 * k4M);
  shown = 0;
  cancel->store(false);
  const std::uint64_t windows = 4 * quic::TransportConfig{}.stream_receive_window;
  cancel_at = windows - 4 * 4096;
  got = rt.run(upload_file(c, up, "up", until_all_shown, cancel, backstop));
  ASSERT_FALSE(got);
  EXPECT_GT(shown.load(), 0u);
  EXPECT_LE(shown.load(), windows);
}

// A server that answers a Write and lets the stream go before our finish
// (or before the last piece is out): its answer decides. A digest of our
// bytes is a stored upload, an Error is the failure with its text, small
// and chunked alike; neither is "QUIC stream stopped by peer".
TEST(EarlyAnswer, TheServersAnswerDecidesAnUploadItStopped) {
  quic::testing::Runtime rt;
  testing::LoopbackPeers peers{rt};
  TempTree dir;
  const std::uint64_t small = 4096, chunked = 2'097'152;
  write_file(dir.at("small"), small, 5);
  write_file(dir.at("big"), chunked, 6);
  auto script = std::make_shared<linkrill::testing::HostileScript>();
  script->answer_write_first = true;
  script->content = [&](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(dir.at(path), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* name : {"small", "big"}) {
    SCOPED_TRACE(name);
    script->write_refusal.reset();
    TransferClient c{peers.connect(linkrill::testing::hostile_file_service(script)), std::nullopt};
    // The chunked upload's final version call is answered from content() too.
    auto got = rt.run(upload_file(c, dir.at(name), name, {}, {}, TransferTiming{.retry_backoff = 1ms}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size, std::string_view(name) == "small" ? small : chunked);

    script->write_refusal = "磁盘已满";
    got = rt.run(upload_file(c, dir.at(name), name, {}, {}, TransferTiming{.retry_backoff = 1ms}));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("磁盘已满"), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("stopped by peer"), std::string::npos) << got.error().message();
  }
}

// A record whose upload id has another form than the drawn ones counts as
// absent: a fresh id is drawn and the upload goes through.
TEST_F(Transfer, UploadRecordWithAForeignIdIsReplaced) {
  const std::uint64_t size = 2'097'152;
  const std::string file = local.at("f.bin");
  write_file(file, size, 3);
  TransferClient c = transfer_client();
  const std::string remote = "docs/f.bin";
  const std::string binding = c.primary.peer_fingerprint + ":" + remote + ":" + b3sum(file);
  const fs::path record = path_with_suffix(file, ".upload-part.json");
  for (std::string id : {std::string("../../etc/x"), std::string(200, 'a'), std::string()}) {
    write_record(record, encode_upload_session({id, size, binding}));
    auto got = upload(c, file, remote);
    ASSERT_TRUE(got) << id << ": " << got.error().message();
    EXPECT_EQ(b3sum(server.docs + "/f.bin"), b3sum(file));
    EXPECT_FALSE(fs::exists(record));
  }
}

// A cancel that comes once the server has stored the file changes nothing:
// not while its last answer is on the way (the server's rename done), nor
// once every chunk is answered. The upload ends as stored.
TEST_F(Transfer, ACancelAfterTheServerStoredTheUploadEndsAsStored) {
  TransferClient c = transfer_client();
  struct Case {
    std::string name;
    std::uint64_t size;
    bool at_rename;  // else once the last chunk is answered
  } cases[] = {{"single.bin", 4000, true}, {"one-chunk.bin", 2'097'152, true}, {"chunks.bin", 2 * k4M + 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = local.at(k.name);
    write_file(file, k.size, 4);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ProgressFn progress;
    if (k.at_rename) {
      // The server's answer waits a while behind the cancel.
      sync_watch::set(sync_watch::after_renameat, [&](const std::string&, const std::string& to) {
        if (to != k.name) return false;
        cancel->store(true);
        std::this_thread::sleep_for(300ms);
        return true;
      });
    } else {
      progress = [&](std::uint64_t done, std::uint64_t total) {
        if (done == total) cancel->store(true);
      };
    }
    TransferTiming timing = fast;
    timing.cancel_verdict = 20s;
    auto got = rt.run(upload_file(c, file, "docs/" + k.name, progress, cancel, timing));
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(cancel->load());
    EXPECT_EQ(b3sum(server.docs + "/" + k.name), b3sum(file));
    EXPECT_FALSE(fs::exists(path_with_suffix(file, ".upload-part.json")));
  }
}

// A cancel while the server commits (its rename here takes a second, far
// past the grace a cancel gives a Write whose bytes have not all gone): the
// server's verdict is awaited, and the upload never ends "已取消" for a file
// the server then stores.
TEST_F(Transfer, ACancelDuringASlowCommitEndsAsStored) {
  TransferClient c = transfer_client();
  for (const auto& [name, size] : {std::pair<std::string, std::uint64_t>{"slow-single.bin", 4000},
                                   {"slow-one-chunk.bin", 2'097'152}, {"slow-chunks.bin", 2 * k4M + 1}}) {
    SCOPED_TRACE(name);
    const std::string file = local.at(name);
    write_file(file, size, 5);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    sync_watch::set(sync_watch::before_renameat, [&, target = name](const std::string&, const std::string& to) {
      if (to != target) return false;
      cancel->store(true);
      std::this_thread::sleep_for(1s);
      return true;
    });
    auto got = upload(c, file, "docs/" + name, {}, cancel);
    sync_watch::set(sync_watch::before_renameat, {});
    EXPECT_TRUE(cancel->load());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(b3sum(server.docs + "/" + name), b3sum(file));
    EXPECT_FALSE(fs::exists(path_with_suffix(file, ".upload-part.json")));
  }
}

// A cancel whose verdict never comes within the read's deadline (the server
// stored the file, then its answer waits until it is asked): the server is
// asked what it holds, and the upload ends as stored.
TEST_F(Transfer, ACancelWithoutAVerdictAsksTheServer) {
  struct Asked {
    std::mutex mutex;
    std::condition_variable cv;
    bool hashed = false;
  };
  auto asked = std::make_shared<Asked>();
  auto hooks = std::make_shared<server::ServeTestHooks>(*server.node->file_service()->test_hooks);
  hooks->on_request = [asked, first = hooks->on_request](const proto::Request& req) {
    first(req);
    if (!req.is<proto::Request::HashFile>()) return;
    std::lock_guard g(asked->mutex);
    asked->hashed = true;
    asked->cv.notify_all();
  };
  server.node->file_service()->test_hooks = hooks;
  TransferClient c = transfer_client();
  for (const auto& [name, size] : {std::pair<std::string, std::uint64_t>{"mute-single.bin", 4000},
                                   {"mute-chunks.bin", 2 * k4M + 1}}) {
    SCOPED_TRACE(name);
    const std::string file = local.at(name);
    write_file(file, size, 6);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard g(asked->mutex);
      asked->hashed = false;
    }
    sync_watch::set(sync_watch::after_renameat, [&, target = name](const std::string&, const std::string& to) {
      if (to != target) return false;
      cancel->store(true);
      std::unique_lock g(asked->mutex);
      asked->cv.wait_for(g, 60s, [&] { return asked->hashed; });
      return true;
    });
    TransferTiming timing = fast;
    timing.frames.read = 2s;
    auto got = rt.run(upload_file(c, file, "docs/" + name, {}, cancel, timing));
    sync_watch::set(sync_watch::after_renameat, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(b3sum(server.docs + "/" + name), b3sum(file));
    EXPECT_FALSE(fs::exists(path_with_suffix(file, ".upload-part.json")));
  }
}

// A record written before the file's digest was known, found again after
// the file changed while its change time still looks older than the record
// (a clock set back, or a file system without change times of its own):
// the server's chunks of the old version are never taken for the new one.
TEST_F(Transfer, ARecordWithoutADigestIsNeverReused) {
  // Chunk 8 is asked for once five chunks are stored, so at least one of
  // them lies beyond the four that any attempt sends before it hears which
  // the server holds.
  const std::uint64_t size = 9 * k4M;
  const std::string file = local.at("changed.bin");
  write_file(file, size, 7);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto id = std::make_shared<std::string>();
  auto hooks = std::make_shared<server::ServeTestHooks>(*server.node->file_service()->test_hooks);
  hooks->on_request = [cancel, id, first = hooks->on_request](const proto::Request& req) {
    first(req);
    auto* w = req.get<proto::Request::Write>();
    if (!w || !w->chunk || w->chunk->index != 8 || cancel->load()) return;
    *id = w->chunk->upload_id;
    cancel->store(true);
  };
  server.node->file_service()->test_hooks = hooks;
  TransferClient c = transfer_client();
  const std::string remote = "docs/changed.bin";
  auto first = upload(c, file, remote, {}, cancel);
  ASSERT_FALSE(first);
  ASSERT_TRUE(is_cancelled(first.error())) << first.error().message();
  ASSERT_EQ(id->size(), 32u);
  // The record as the first attempt wrote it before its first chunk, and
  // the file changed since, with the record dated an hour ahead of it.
  write_file(file, size, 8);
  const fs::path record = path_with_suffix(file, ".upload-part.json");
  ASSERT_TRUE(write_record(record, encode_upload_session({*id, size, c.primary.peer_fingerprint + ":" + remote + ":"})));
  const timespec ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), ahead, 0), 0);
  auto second = upload(c, file, remote);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(b3sum(server.docs + "/changed.bin"), b3sum(file));
  EXPECT_FALSE(fs::exists(record));
}

// A local file written to while its upload runs: the chunks read after the
// change never go, so the target is not replaced by a mix of two versions
// and the upload says why it failed; sent again, the new version goes whole.
TEST_F(Transfer, ALocalFileChangedDuringItsUploadNeverReplacesTheTarget) {
  const std::uint64_t size = 9 * k4M;
  const std::string file = local.at("moving.bin");
  const std::string target = server.docs + "/moving.bin";
  write_file(file, size, 7);
  write_file(target, 1000, 3);
  const std::string before = b3sum(target);
  const auto kept = server.node->file_service()->test_hooks;
  auto hooks = std::make_shared<server::ServeTestHooks>(*kept);
  // Chunk 5 is asked for once a worker is done with one of the first four,
  // so those were read whole before the change and chunk 5 after it.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  hooks->on_request = [file, changed, first = hooks->on_request](const proto::Request& req) {
    first(req);
    auto* w = req.get<proto::Request::Write>();
    if (!w || !w->chunk || w->chunk->index != 5 || changed->exchange(true)) return;
    // An edit in place, as an editor saving into the same file does.
    std::fstream edit(file, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(static_cast<std::streamoff>(6 * k4M + 100));
    edit.write("edited", 6);
  };
  server.node->file_service()->test_hooks = hooks;
  TransferClient c = transfer_client();
  auto got = upload(c, file, "docs/moving.bin");
  ASSERT_TRUE(changed->load());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(kTextLocalFileChanged), std::string::npos) << got.error().message();
  EXPECT_EQ(b3sum(target), before);

  server.node->file_service()->test_hooks = kept;
  auto again = upload(c, file, "docs/moving.bin");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(b3sum(target), b3sum(file));
}

// The record is there before the first chunk goes, so an upload whose first
// chunks fail (here: the connection ends at the first one) leaves it; without
// a digest in it, the next attempt starts afresh under a new upload id, which
// its record names. The digest goes on beside the chunks and may be done by
// the time the connection ends (a fast disk), so the record is put back the
// way it stood at the first chunk before the second attempt.
TEST_F(Transfer, AnUploadFailingAtItsFirstChunkKeepsARecordOfItsId) {
  const std::string file = local.at("early.bin");
  { std::ofstream make(file); }
  fs::resize_file(file, 256u << 20);  // sparse: quick to make
  const fs::path record = path_with_suffix(file, ".upload-part.json");
  struct Seen {
    std::mutex mutex;
    std::shared_ptr<quic::Connection> conn;
    std::vector<std::string> ids;
    std::vector<bool> recorded;  // the record named that id as the chunk arrived
  };
  auto seen = std::make_shared<Seen>();
  auto hooks = std::make_shared<server::ServeTestHooks>(*server.node->file_service()->test_hooks);
  hooks->on_request = [seen, record, first = hooks->on_request](const proto::Request& req) {
    first(req);
    auto* w = req.get<proto::Request::Write>();
    if (!w || !w->chunk) return;
    std::lock_guard g(seen->mutex);
    if (!seen->conn) return;
    auto text = read_text(record);
    auto rec = text ? parse_upload_session(*text) : std::nullopt;
    seen->ids.push_back(w->chunk->upload_id);
    seen->recorded.push_back(rec && rec->upload_id == w->chunk->upload_id);
    std::exchange(seen->conn, nullptr)->close(0, "gone");
  };
  server.node->file_service()->test_hooks = hooks;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    TransferClient c = transfer_client();
    {
      std::lock_guard g(seen->mutex);
      seen->conn = c.primary.connection;
    }
    auto got = upload(c, file, "docs/early.bin");
    ASSERT_FALSE(got);
    EXPECT_FALSE(is_cancelled(got.error()));
    auto text = read_text(record);
    ASSERT_TRUE(text);
    auto rec = parse_upload_session(*text);
    ASSERT_TRUE(rec);
    std::lock_guard g(seen->mutex);
    ASSERT_EQ(seen->ids.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_TRUE(seen->recorded.back());
    EXPECT_EQ(rec->upload_id, seen->ids.back());
    if (attempt > 0) {
      EXPECT_NE(seen->ids.back(), seen->ids.front());
    }
    const std::string prefix = c.primary.peer_fingerprint + ":docs/early.bin:";
    EXPECT_TRUE(rec->binding.starts_with(prefix));
    ASSERT_TRUE(write_record(record, encode_upload_session({rec->upload_id, rec->size, prefix})));
  }
}


// A share on a file system that stops answering (FUSE): one peer's listings
// and downloads of the hung folder hold only that peer's share of the
// server's threads, so another peer is answered, and its transfers go
// through, while the hang lasts; the first peer's requests that found no
// thread are answered once their deadline passes, the stuck threads are
// replaced, and after the release both peers work and the threads are back.
TEST_F(Transfer, ARequestersHungJobsLeaveOtherPeersServed) {
  std::string why;
  auto hang = linkrill::testing::HangFs::make(local.at("backing"), why);
  if (!hang) GTEST_SKIP() << why;
  const fs::path backing = hang->backing();
  fs::create_directories(backing / "slow");
  fs::create_directories(backing / "ok");
  for (int i = 0; i < 9; ++i) write_file(backing / "slow" / ("f" + std::to_string(i)), 100'000, 1);
  write_file(backing / "ok/down.bin", 300'000, 2);
  write_file(local.at("up.bin"), 300'000, 3);

  server.node->apply_share_config({{"mnt", hang->root().string()}}, {}, server.tree.dir("default"));
  // Lanes of four threads each, whatever this machine's core count, with a
  // short deadline so that the test sees stuck jobs replaced.
  auto limits = [] {
    LaneLimits l = server::file_lane_limits(4);
    l.deadline = 3s;
    l.idle_linger = 50ms;
    return l;
  };
  auto lanes = std::make_shared<server::FileLanes>(limits(), limits());
  server.node->file_service()->lanes = lanes;
  auto other = node::testing::make_node(rt);
  auto other_window = server.node->open_admission_window(other->identity().fingerprint);
  TransferClient b = transfer_client();
  auto a_conn = node::testing::dial(rt, *other, *server.node);
  ASSERT_TRUE(a_conn) << a_conn.error().message();

  // Both lanes at work once before the hang.
  ASSERT_TRUE(download(b, "mnt/ok/down.bin", local.at("warm.bin")));
  // Every thread this process runs, the lanes' and the pools' alike.
  auto threads = [] {
    std::error_code ec;
    return std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
  };
  const auto threads_before = threads();

  hang->hang({"readdir", "open"}, {"slow"});
  auto ask = [](ConnectionPtr c, proto::Request req) -> Task<Result<proto::Response>> {
    co_return co_await proto::rpc_round_trip(*c, std::move(req));
  };
  std::vector<TaskHandle<proto::Response>> stuck;
  for (int i = 0; i < 6; ++i) stuck.push_back(spawn(rt.executor(), ask(*a_conn, proto::Request::List{"mnt/slow"})));
  for (int i = 0; i < 9; ++i) {
    proto::Request::Read read{"mnt/slow/f" + std::to_string(i), 0, std::nullopt};
    stuck.push_back(spawn(rt.executor(), ask(*a_conn, read)));
  }
  // The first peer's share of each lane, two threads, waits on the file
  // system (in its calls, or in the kernel behind them).
  ASSERT_TRUE(linkrill::testing::eventually(60s, [&] {
    return lanes->metadata.stats().running == 2 && lanes->transfer.stats().running == 2;
  }));
  // At least one call waits in the file system itself: a readdir stuck there
  // holds the folder's lock, behind which the lookups of the Reads' opens
  // may wait in the kernel instead.
  ASSERT_TRUE(hang->wait_for_waiting(1));

  // The other peer is answered while they wait.
  const auto asked = std::chrono::steady_clock::now();
  auto listed = rt.run(list_dir_rpc(b.primary, "mnt/ok"));
  const auto answered_in = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
  std::printf("the other peer's listing took %lld ms while the hang was held\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered_in).count()));
  auto got = download(b, "mnt/ok/down.bin", local.at("down.bin"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(b3sum(local.at("down.bin")), b3sum((backing / "ok/down.bin").string()));
  auto up = upload(b, local.at("up.bin"), "mnt/ok/up.bin");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(b3sum((backing / "ok/up.bin").string()), b3sum(local.at("up.bin")));
  EXPECT_GE(hang->waiting(), 1);  // still held

  // Past the deadline: the requests that never got a thread are answered,
  // and fresh threads stand in for the stuck ones.
  auto finished = [&] { return std::count_if(stuck.begin(), stuck.end(), [](auto& h) { return h.is_finished(); }); };
  ASSERT_TRUE(linkrill::testing::eventually(60s, [&] { return finished() == 4 + 7; }));
  for (auto& h : stuck) {
    if (!h.is_finished()) continue;
    auto r = rt.run(h.join());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, proto::Response(proto::Response::Error{std::string(server::kTextLaneExpired)}));
  }
  ASSERT_TRUE(linkrill::testing::eventually(60s, [&] {
    auto m = lanes->metadata.stats(), t = lanes->transfer.stats();
    return m.stuck == 2 && m.threads == 6 && t.stuck == 2 && t.threads == 6;
  }));
  ASSERT_TRUE(rt.run(list_dir_rpc(b.primary, "mnt/ok")));

  hang->release();
  for (auto& h : stuck) {
    auto r = rt.run(with_timeout(60s, h.join(), Error(ErrorKind::TimedOut, "still stuck")));
    ASSERT_TRUE(r) << r.error().message();
  }
  Session a_session;
  a_session.peer_fingerprint = server.node->identity().fingerprint;
  a_session.remote = (*a_conn)->remote_address();
  a_session.connection = *a_conn;
  auto slow = rt.run(list_dir_rpc(a_session, "mnt/slow"));
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->size(), 9u);
  TransferClient a{a_session, std::nullopt};
  ASSERT_TRUE(download(a, "mnt/slow/f0", local.at("f0")));
  ASSERT_TRUE(rt.run(list_dir_rpc(b.primary, "mnt/ok")));
  EXPECT_TRUE(linkrill::testing::eventually(60s, [&] {
    auto m = lanes->metadata.stats(), t = lanes->transfer.stats();
    return m.threads == 4 && m.stuck == 0 && t.threads == 4 && t.stuck == 0;
  }));
  EXPECT_TRUE(linkrill::testing::eventually(60s, [&] { return threads() == threads_before; }))
      << threads() << " threads, " << threads_before << " before the hang";
}

}  // namespace
}  // namespace linkrill::client
