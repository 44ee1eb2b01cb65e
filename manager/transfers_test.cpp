// The transfer commands through the dispatcher against the real file
// service on loopback: both directions at the sizes around the chunking
// thresholds, cancellation mid-chunk, refusals before anything starts,
// folders with their events and summaries; and the diagnosis and web-site
// commands.
#include "manager/transfers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "manager/connection.hpp"
#include "manager/diagnosis.hpp"
#include "manager/test_support.hpp"
#include "net/client/download.hpp"
#include "net/client/folder_transfer.hpp"
#include "net/client/test_support.hpp"
#include "net/server/test_support.hpp"
#include "platform/process.hpp"
#include "net/quic/detail.hpp"
#include "tests/support/hang_fs.hpp"

namespace ferrant_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkrill::client::Session;
using linkrill::client::testing::LoopbackPeers;
using linkrill::server::testing::b3sum;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

// Notes whether each final event's id was still registered when it came.
struct RegistryShell : testing::FakeShell {
  AppState* state = nullptr;
  std::atomic<int> finals_still_registered{0};
  void emit(std::string_view event, const json& payload) override {
    if (payload.contains("finished") && payload["finished"].get<bool>()) {
      const auto id = payload["id"].get<uint64_t>();
      if (state->transfers->with([id](auto& m) { return m.count(id) > 0; })) ++finals_still_registered;
    }
    FakeShell::emit(event, payload);
  }
};

void write_random(const std::string& path, uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(65536 / 8);
  for (uint64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    const uint64_t n = std::min<uint64_t>(left, 65536);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

class Transfers : public ::testing::Test {
 protected:
  explicit Transfers(int threads = 3) : rt(threads) {}
  linkrill::quic::testing::Runtime rt;
  LoopbackPeers peers{rt};
  AppState state;
  App app{state, rt.executor(), std::nullopt, {}, {}};
  RegistryShell shell;
  linkrill::server::testing::TempTree tree;
  std::string share = tree.dir("share");
  std::shared_ptr<linkrill::server::ServeTestHooks> hooks = std::make_shared<linkrill::server::ServeTestHooks>();

  void SetUp() override {
    shell.state = &state;
    auto timing = std::make_shared<ConnectTiming>();
    timing->transfers.retry_backoff = 1ms;
    app.connect.timing = timing;
  }

  Session serve(std::vector<std::string> read_only = {}) {
    auto ctx = linkrill::server::testing::make_context(tree.dir("default"), {{"docs", share}}, std::move(read_only));
    ctx->test_hooks = hooks;
    return peers.connect(LoopbackPeers::file_service(ctx));
  }
  void fill(const Session& primary, std::optional<Session> standby = std::nullopt) {
    state.connection.with([&](std::optional<ActiveConnection>& slot) {
      slot = ActiveConnection{primary, remote_text(primary.remote), "p2p", std::move(standby), nullptr};
    });
  }
  linkrill::platform::Answer call(const std::string& command, const json& args) {
    auto pending = testing::start_call(app, shell, command, args);
    EXPECT_TRUE(pending) << command;
    return testing::await_answer(*pending);
  }
  // The events of transfer `id`, once its final one has come.
  std::vector<json> events_of(uint64_t id) {
    auto final_of = [id](const Events& all) {
      for (const auto& [name, p] : all)
        if (p["id"] == id && p["finished"].get<bool>()) return true;
      return false;
    };
    EXPECT_TRUE(shell.wait_events(final_of)) << "no final event for " << id;
    std::lock_guard g(shell.mutex);
    std::vector<json> out;
    for (const auto& [name, p] : shell.events) {
      EXPECT_EQ(name, "transfer-progress");
      if (p["id"] == id) out.push_back(p);
    }
    return out;
  }
  uint64_t next_id() const { return state.next_transfer_id.load(); }
  static void expect_success(const json& last) {
    EXPECT_EQ(last["done"], 1);
    EXPECT_EQ(last["total"], 1);
    EXPECT_TRUE(last["finished"].get<bool>());
    EXPECT_TRUE(last["error"].is_null()) << last;
  }
};

TEST_F(Transfers, FilesGoBothWaysAtEverySizeAroundTheChunking) {
  fill(serve());
  const uint64_t sizes[] = {0, 2'097'151, 2'097'152, 4'194'305, 64ull << 20};
  uint64_t expected_id = 0;
  for (uint64_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    write_random(share + "/" + name, size, static_cast<unsigned>(size));
    const std::string local = tree.at("local/" + name);
    fs::create_directories(tree.at("local"));

    const uint64_t down = next_id();
    EXPECT_EQ(down, expected_id++);
    auto a = call("download", {{"remote", "docs/" + name}, {"savePath", local}, {"expectedGeneration", 0}});
    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, std::to_string(down));  // the page holds the transfer by it
    auto events = events_of(down);
    expect_success(events.back());
    EXPECT_EQ(events.back()["name"], name);
    EXPECT_EQ(events.back()["kind"], "download");
    EXPECT_EQ(b3sum(local), b3sum(share + "/" + name)) << size;
    if (size > 0 && size < linkrill::client::kChunkThreshold) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0]["done"], size);
      EXPECT_EQ(events[0]["total"], size);
    }

    const uint64_t up = next_id();
    EXPECT_EQ(up, expected_id++);
    a = call("upload", {{"local", local}, {"remote", "docs/up-" + name}});
    ASSERT_TRUE(a.ok) << a.body;
    events = events_of(up);
    expect_success(events.back());
    EXPECT_EQ(events.back()["kind"], "upload");
    EXPECT_EQ(b3sum(share + "/up-" + name), b3sum(local)) << size;
    if (size < linkrill::client::kChunkThreshold) {
      EXPECT_EQ(events.size(), 1u);
    }
    EXPECT_FALSE(fs::exists(local + ".upload-part.json"));
    EXPECT_FALSE(fs::exists(local + ".download-part"));
  }
  EXPECT_EQ(shell.finals_still_registered.load(), 0);
  EXPECT_FALSE(cancel_transfer(state, 0));
  EXPECT_FALSE(cancel_transfer(state, 1));
}

TEST_F(Transfers, CancellingMidChunkEndsWithCancelledAndLeavesNoResumeFiles) {
  fill(serve());
  write_random(share + "/big", 40ull << 20, 7);
  write_random(tree.at("big-up"), 40ull << 20, 8);
  std::atomic<uint64_t> target{0};
  std::atomic<int> answers{0};
  hooks->on_request = [&](const linkrill::proto::Request& r) {
    if (r.get<linkrill::proto::Request::Read>() || r.get<linkrill::proto::Request::Write>()) {
      // The first data request of each transfer cancels it, twice.
      if (answers.fetch_add(1) == 0) {
        EXPECT_TRUE(cancel_transfer(state, target));
        EXPECT_TRUE(cancel_transfer(state, target));
      }
    }
  };
  target = next_id();
  auto a = call("download", {{"remote", "docs/big"}, {"savePath", tree.at("big")}, {"expectedGeneration", 0}});
  ASSERT_TRUE(a.ok) << a.body;
  auto events = events_of(target);
  EXPECT_NE(events.back()["error"].get<std::string>().find("已取消"), std::string::npos) << events.back();
  EXPECT_EQ(events.back()["done"], 0);
  EXPECT_EQ(events.back()["total"], 0);
  EXPECT_FALSE(fs::exists(tree.at("big")));
  EXPECT_FALSE(fs::exists(tree.at("big.download-part")));
  EXPECT_FALSE(fs::exists(tree.at("big.download-part.json")));

  answers = 0;
  target = next_id();
  a = call("upload", {{"local", tree.at("big-up")}, {"remote", "docs/big-up"}});
  ASSERT_TRUE(a.ok) << a.body;
  events = events_of(target);
  EXPECT_NE(events.back()["error"].get<std::string>().find("已取消"), std::string::npos) << events.back();
  EXPECT_FALSE(fs::exists(tree.at("big-up.upload-part.json")));
  EXPECT_EQ(shell.finals_still_registered.load(), 0);
}

// A session is one connection: two downloads onto a local disk that stalls
// (every chunk stream's reader stops, its bytes unwritten) hold up no
// listing on it.
TEST_F(Transfers, DownloadsOntoAStalledDiskHoldUpNoListing) {
  std::string why;
  auto disk = linkrill::testing::HangFs::make(tree.dir("disk"), why);
  if (!disk) GTEST_SKIP() << why;
  const Session session = serve();
  fill(session);
  write_random(share + "/a", 48ull << 20, 1);
  write_random(share + "/b", 48ull << 20, 2);
  disk->hang({"write"});
  const uint64_t first = next_id();
  for (const char* name : {"a", "b"}) {
    auto started = call("download", {{"remote", std::string("docs/") + name},
                                     {"savePath", (disk->root() / name).string()},
                                     {"expectedGeneration", 0}});
    ASSERT_TRUE(started.ok) << started.body;
  }
  ASSERT_TRUE(disk->wait_for_waiting(2)) << "the downloads never wrote";
  // The chunk streams fill up with what the stalled writers cannot take.
  auto unread = [&] {
    auto& st = session.connection->state();
    std::lock_guard lk(st.ep->mu);
    uint64_t n = 0;
    for (auto& [id, s] : st.streams) {
      std::lock_guard rx(s->rx_mu);
      n += s->rx.size();
    }
    return n;
  };
  for (int waited = 0; unread() < (8u << 20); ++waited) {
    ASSERT_LT(waited, 60'000) << "only " << unread() << " bytes waited unread";
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 3; ++i) {
    auto pending = testing::start_call(app, shell, "list", {{"path", "docs"}});
    ASSERT_TRUE(pending);
    auto listed = testing::await_answer(*pending, 8s);
    ASSERT_TRUE(listed.ok) << listed.body;
    EXPECT_NE(listed.body.find("\"a\""), std::string::npos) << listed.body;
  }
  EXPECT_GE(disk->waiting(), 1) << "the disk was no longer stalled";
  disk->release();
  // Both end once the disk goes on (how they end is the disk's business).
  EXPECT_TRUE(events_of(first).back()["finished"].get<bool>());
  EXPECT_TRUE(events_of(first + 1).back()["finished"].get<bool>());
}

TEST_F(Transfers, RefusalsComeBeforeAnythingStarts) {
  auto a = call("upload", {{"local", tree.at("missing")}, {"remote", "docs/x"}});
  EXPECT_EQ(a.body, kNotConnected);
  fill(serve());
  state.generation = 5;
  a = call("upload", {{"local", tree.at("missing")}, {"remote", "docs/x"}});
  EXPECT_EQ(a.body, kLocalMissing);
  a = call("download", {{"remote", "docs/x"}, {"savePath", tree.at("x")}, {"expectedGeneration", 4}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, kGenerationChanged);
  a = call("download_dir", {{"remoteDir", "docs/x"}, {"saveDir", tree.at("")}, {"expectedGeneration", 4}});
  EXPECT_EQ(a.body, kGenerationChanged);
  // A root that would land beside the chosen folder.
  a = call("download_dir", {{"remoteDir", "docs/.."}, {"saveDir", tree.at("save")}, {"expectedGeneration", 5}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.body.find("\"..\""), std::string::npos) << a.body;
  // A name that leaves no room for the resume record.
  a = call("download", {{"remote", "docs/x"}, {"savePath", tree.at(std::string(240, 'n'))}, {"expectedGeneration", 5}});
  EXPECT_NE(a.body.find("文件名过长"), std::string::npos) << a.body;
  tree.file("exists", "mine");
  a = call("download",
           {{"remote", "docs/x"}, {"savePath", tree.at("exists")}, {"expectedGeneration", 5}, {"overwrite", false}});
  EXPECT_NE(a.body.find("本地已有同名文件"), std::string::npos) << a.body;

  // A standby that names another server.
  LoopbackPeers other(rt);
  auto ctx = linkrill::server::testing::make_context(tree.dir("default"), {});
  fill(serve(), other.connect(LoopbackPeers::file_service(ctx)));
  a = call("upload", {{"local", tree.file("f", "x")}, {"remote", "docs/f"}});
  EXPECT_EQ(a.body, linkrill::client::kTextFingerprintMismatch);

  EXPECT_EQ(call("cancel_transfer", {{"id", 12345}}).body, "false");
  std::lock_guard g(shell.mutex);
  EXPECT_TRUE(shell.events.empty());
  EXPECT_TRUE(state.transfers->with([](auto& m) { return m.empty(); }));
}

TEST_F(Transfers, AReadOnlyShareEndsWithOneFinalEventCarryingTheError) {
  fill(serve({"docs"}));
  const uint64_t id = next_id();
  auto a = call("upload", {{"local", tree.file("f", "x")}, {"remote", "docs/f"}});
  ASSERT_TRUE(a.ok);
  auto events = events_of(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["done"], 0);
  EXPECT_FALSE(events[0]["error"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(share + "/f"));
}

// Names the server lists but that lead back to no file end their download
// with a clear text: bytes that are not text (listed as U+FFFD), and
// characters a request path refuses.
TEST_F(Transfers, ADownloadOfANameThatCannotBeAskedForSaysWhy) {
  tree.file("share/bad\xff.txt", "x");
  tree.file("share/Why?.pdf", "x");
  fill(serve());
  const std::pair<std::string, std::string> cases[] = {{"docs/bad\uFFFD.txt", std::string(linkrill::client::kTextNotTextNameSkipped)},
                                                       {"docs/Why?.pdf", "不允许的路径段: Why?.pdf"}};
  for (const auto& [remote, why] : cases) {
    const uint64_t id = next_id();
    auto a = call("download", {{"remote", remote}, {"savePath", tree.at("got")}, {"expectedGeneration", 0}});
    ASSERT_TRUE(a.ok) << remote;
    auto events = events_of(id);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back()["error"].get<std::string>().find(why), std::string::npos) << events.back();
    EXPECT_FALSE(fs::exists(tree.at("got")));
  }
}

TEST_F(Transfers, FoldersReportEachFileThenOneFinalEvent) {
  fill(serve());
  tree.file("src/a.txt", std::string(10, 'a'));
  tree.file("src/sub/b.txt", std::string(20, 'b'));
  tree.dir("src/empty");
  uint64_t id = next_id();
  // `upload` of a folder goes on as a folder upload; a trailing "/" still
  // names the folder.
  auto a = call("upload", {{"local", tree.at("src") + "/"}, {"remote", "docs/src"}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, std::to_string(id));
  auto events = events_of(id);
  expect_success(events.back());
  EXPECT_EQ(events.back()["name"], "src");
  // Each file is announced with no sizes; its progress names it and its
  // place in the list as well.
  auto each_file = [](const std::vector<json>& events) {
    std::vector<std::string> begun;
    int sized = 0;
    for (const auto& e : events) {
      if (e["finished"].get<bool>()) continue;
      EXPECT_EQ(e["file_total"], 2) << e;
      EXPECT_GE(e["file_idx"], 1) << e;
      EXPECT_NE(e["name"], "src") << e;
      if (e["total"] == 0) begun.push_back(e["name"]);
      else ++sized;
    }
    std::sort(begun.begin(), begun.end());
    EXPECT_EQ(begun, (std::vector<std::string>{"src/a.txt", "src/sub/b.txt"}));
    return sized;
  };
  each_file(events);
  EXPECT_TRUE(fs::is_directory(share + "/src/empty"));

  // Down again, twice: the second time the files are there and skipped.
  for (int round = 0; round < 2; ++round) {
    id = next_id();
    a = call("download_dir", {{"remoteDir", "docs/src"}, {"saveDir", tree.at("save")}, {"expectedGeneration", 0}});
    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, std::to_string(id));
    events = events_of(id);
    EXPECT_EQ(events.back()["done"], 1);
    if (round == 0) {
      expect_success(events.back());
      EXPECT_GT(each_file(events), 0);
    } else {
      auto error = events.back()["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with("2 个文件失败（已跳过），如：")) << error;
      EXPECT_NE(error.find("本地已有同名文件（未覆盖）"), std::string::npos) << error;
    }
    EXPECT_EQ(linkrill::server::testing::slurp(tree.at("save/src/sub/b.txt")), std::string(20, 'b'));
  }
  // With overwrite, and a trailing "/": straight into the chosen folder.
  id = next_id();
  a = call("download_dir",
           {{"remoteDir", "docs/src/"}, {"saveDir", tree.at("flat")}, {"expectedGeneration", 0}, {"overwrite", true}});
  ASSERT_TRUE(a.ok) << a.body;
  events = events_of(id);
  expect_success(events.back());
  EXPECT_EQ(events.back()["name"], "");
  EXPECT_TRUE(fs::exists(tree.at("flat/a.txt")));

  // An empty folder sends only its final event.
  tree.dir("share/hollow");
  id = next_id();
  a = call("download_dir", {{"remoteDir", "docs/hollow"}, {"saveDir", tree.at("save")}, {"expectedGeneration", 0}});
  ASSERT_TRUE(a.ok);
  events = events_of(id);
  ASSERT_EQ(events.size(), 1u);
  expect_success(events[0]);
  EXPECT_TRUE(fs::is_directory(tree.at("save/hollow")));
  EXPECT_EQ(shell.finals_still_registered.load(), 0);
}

// The manager on one network thread, as the program runs it, with a target
// disk that hangs or crawls.
class SlowTarget : public Transfers {
 protected:
  SlowTarget() : Transfers(1) {}
  void SetUp() override {
    Transfers::SetUp();
    ::setenv("LINKRILL_SOURCE_DIR", LINKRILL_SOURCE_DIR, 0);
    std::string why;
    disk = linkrill::testing::HangFs::make(tree.at("backing"), why);
    if (!disk) GTEST_SKIP() << why;
    // Keep-alives well inside a short idle timeout: a network thread that
    // stood still for longer than the timeout would lose the connection.
    peers.transport_config.keep_alive_interval = 200ms;
    peers.transport_config.max_idle_timeout = 1500ms;
  }
  void TearDown() override {
    if (disk) disk->release();
  }
  // Whether the final event of `id` says it was cancelled.
  static bool cancelled(const std::vector<json>& events) {
    return events.back()["error"].is_string() &&
           events.back()["error"].get<std::string>().find("已取消") != std::string::npos;
  }
  bool finished(uint64_t id) {
    std::lock_guard g(shell.mutex);
    for (const auto& [name, p] : shell.events)
      if (p["id"] == id && p["finished"].get<bool>()) return true;
    return false;
  }
  std::unique_ptr<linkrill::testing::HangFs> disk;
};

// While a download into the slow disk is held there: a listing answers,
// another download completes, the cancel ends the held one at once, and the
// connection outlives the idle timeout; the held job's late end, once let go,
// leaves nothing beside the target.
TEST_F(SlowTarget, AHeldDiskHoldsOnlyItsOwnDownload) {
  struct Case {
    const char* name;
    bool folder;  // a folder download, overwrite off: it looks at the target first
    std::vector<std::string> hang;
    double crawl;  // bytes per second, 0: no crawl
  };
  const Case cases[] = {
      {"the target's lookup hangs", true, {"getattr"}, 0},
      {"the part file's creation hangs", false, {"create"}, 0},
      {"the part file's writes hang", false, {"write"}, 0},
      {"the disk crawls", false, {}, 16384},
  };
  fill(serve());
  fs::create_directories(share + "/tree");
  write_random(share + "/tree/big", 1 << 20, 3);
  write_random(share + "/other", 1 << 20, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = c.name;  // a folder of the case's own on the slow disk
    fs::create_directories(disk->backing() / local);
    disk->hang(c.hang, {local + "/tree/big", local + "/big", local + "/big.download-part"});
    if (c.crawl > 0) disk->crawl(c.crawl);
    const uint64_t held = next_id();
    linkrill::platform::Answer a;
    if (c.folder) {
      a = call("download_dir", {{"remoteDir", "docs/tree"},
                                {"saveDir", (disk->root() / local).string()},
                                {"expectedGeneration", 0}});
    } else {
      a = call("download", {{"remote", "docs/tree/big"},
                            {"savePath", (disk->root() / local / "big").string()},
                            {"expectedGeneration", 0}});
    }
    ASSERT_TRUE(a.ok) << a.body;
    if (c.crawl > 0) {
      // The part file is there: its writes are under way or next.
      const fs::path made = disk->backing() / local / "big.download-part";
      for (int i = 0; i < 400 && !fs::exists(made); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(fs::exists(made));
    } else {
      ASSERT_TRUE(disk->wait_for_waiting(1));
    }
    const auto held_since = std::chrono::steady_clock::now();

    auto listed = call("list", {{"path", "docs"}});
    EXPECT_TRUE(listed.ok) << listed.body;
    const uint64_t other = next_id();
    a = call("download", {{"remote", "docs/other"}, {"savePath", tree.at("other")}, {"expectedGeneration", 0}});
    ASSERT_TRUE(a.ok) << a.body;
    expect_success(events_of(other).back());
    EXPECT_EQ(b3sum(tree.at("other")), b3sum(share + "/other"));
    EXPECT_FALSE(finished(held));

    // Past the idle timeout since the hold began, the connection still answers.
    while (std::chrono::steady_clock::now() - held_since < 2 * peers.transport_config.max_idle_timeout)
      std::this_thread::sleep_for(50ms);
    listed = call("list", {{"path", "docs"}});
    EXPECT_TRUE(listed.ok) << listed.body;

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(cancel_transfer(state, held));
    auto events = events_of(held);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(cancelled(events)) << events.back();
    // Still held when the cancel ended it; the bound is generous for a
    // loaded machine, the wait it replaces was the whole hold.
    if (c.crawl == 0) {
      EXPECT_GE(disk->waiting(), 1);
    }
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    disk->crawl(0);
    disk->release();
    for (int i = 0; i < 400 && disk->waiting() > 0; ++i) std::this_thread::sleep_for(50ms);
    // The late job ends on its own; what it made goes once it is done.
    const fs::path part = disk->backing() / local / (c.folder ? "tree/big" : "big");
    for (int i = 0; i < 400 && (fs::exists(part.string() + ".download-part") ||
                                fs::exists(part.string() + ".download-part.json"));
         ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(part.string() + ".download-part"));
    EXPECT_FALSE(fs::exists(part.string() + ".download-part.json"));
    EXPECT_FALSE(fs::exists(part));
    fs::remove(tree.at("other"));
  }
}

TEST_F(Transfers, DiagnosisAndWebSite) {
  // No firewall shell on this platform: the diagnosis says so, not that
  // the program's path is no Windows drive path.
  unsetenv("SystemRoot");
  auto a = call("firewall_diagnostic", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "system_root_unknown");
  const std::string root = tree.dir("windows");
  setenv("SystemRoot", root.c_str(), 1);
  a = call("firewall_diagnostic", json::object());
  unsetenv("SystemRoot");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "query_spawn_failed");

  // The URL opener found on PATH gets the site, detached.
  const std::string bin = tree.dir("bin");
  const std::string seen = tree.at("seen");
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\necho \"$PPID $1\" > '" << seen << ".tmp'\nmv '" << seen << ".tmp' '" << seen << "'\n";
  }
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  a = call("open_website", json::object());
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  for (int i = 0; i < 1000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(5ms);
  auto line = linkrill::server::testing::slurp(seen);
  EXPECT_NE(line.find(std::string(linkrill::platform::product_site_url())), std::string::npos) << line;
  EXPECT_NE(line.substr(0, line.find(' ')), std::to_string(::getpid())) << "the opener is no child of ours";
  // Nothing of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace ferrant_gui
