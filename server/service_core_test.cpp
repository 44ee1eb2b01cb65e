// The service core in this process, with scaled timers, against the test
// rendezvous server and STUN responder on loopback.
#include "server/service_core.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/client/download.hpp"
#include "net/common/hash.hpp"
#include "net/common/test_log.hpp"
#include "net/common/sync.hpp"
#include "net/node/test_support.hpp"
#include "net/server/upload_record.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/test_support.hpp"
#include "server/state/status.hpp"
#include "tests/support/manager_round.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"
#include "tests/support/stun_responder.hpp"

namespace corbel_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkrill::Result;
using linkrill::Task;
using nlohmann::json;

// A stop request of this test only: the process-wide flag never clears.
struct TestStop {
  std::atomic<bool> flag{false};
  linkrill::Notify notify;
  void request() {
    flag = true;
    notify.notify_all();
  }
};

Task<Result<void>> wait_for_stop(std::shared_ptr<TestStop> stop) {
  for (;;) {
    const uint64_t epoch = stop->notify.epoch();
    if (stop->flag) co_return Result<void>{};
    if (auto r = co_await stop->notify.wait_since(epoch); !r) co_return r;
  }
}

struct FakeWatch : NetworkWatch {};

// Polls `pred` every 10 ms for at most `budget`.
template <class F>
bool eventually(F pred, std::chrono::milliseconds budget = 10s) {
  const auto end = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir_);
    docs_ = scratch_.path() / "shares" / "docs";
    write_file(docs_ / "hello.txt", "hello from the service core");
    stun_ = std::move(*linkrill::testing::StunResponder::start(
        linkrill::testing::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)));
    ASSERT_TRUE(start_rendezvous());
    config_ = base_config();
    write_config();

    auto& t = options_.timings;
    t.share_recheck = 100ms;
    t.stop_step = 500ms;
    t.status.period = 50ms;
    t.loop.registration = 3s;
    t.loop.reconnect_step = 500ms;
    t.loop.watch_period = 100ms;
    t.loop.settle = 20ms;
    t.loop.backoff_unit = 20ms;
    t.loop.jitter_unit = 0ms;
    t.signaling.close_deadline = 500ms;
    t.stun.deadline = 300ms;
    auto& env = options_.env;
    env.install_logging = nullptr;
    env.shutdown_requested = [stop = stop_] { return stop->flag.load(); };
    env.shutdown_wait = [stop = stop_] { return wait_for_stop(stop); };
    const fs::path prog = program_dir();
    env.load_config = [prog] {
      linkrill::config::ConfigLocations where;
      where.program_dir = prog;
      return linkrill::config::load_config_with_fallback(where);
    };
    env.watch_network = []() -> std::expected<std::unique_ptr<NetworkWatch>, std::string> {
      return std::make_unique<FakeWatch>();
    };
    env.network_changes = [changes = changes_] { return changes->load(); };
    env.keep_awake = [calls = keep_awake_calls_](std::string_view) -> std::expected<KeepAwake, std::string> {
      ++*calls;
      return std::unexpected(std::string("test: no system bus"));
    };
    env.random64 = [] { return uint64_t{0}; };
    // The runtime waits for the cores' nodes to be gone before it ends.
    env.on_node = [this](const std::shared_ptr<linkrill::node::PeerNode>& n) { rt_.watch(n); };
    env.on_backoff = [delays = delays_](std::chrono::nanoseconds d) {
      std::lock_guard lock(delays->mutex);
      delays->list.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    };
  }

  void TearDown() override {
    stop_->request();
    if (core_.valid()) {
      EXPECT_TRUE(eventually([&] { return core_.is_finished(); }, 15s));
    }
    // The managers' nodes close their connections before the runtime goes.
    EXPECT_TRUE(eventually([&] {
      return std::all_of(made_.begin(), made_.end(), [](const auto& w) { return w.expired(); });
    }));
  }

  // On the same address and identity as before; the old socket may take a
  // moment to be released.
  bool start_rendezvous() {
    linkrill::testing::RendezvousOptions o;
    o.listen = rendezvous_addr_;
    o.identity = rendezvous_identity_;
    o.directory.cluster_id = "lab";
    Result<std::unique_ptr<linkrill::testing::RendezvousServer>> started;
    EXPECT_TRUE(eventually([&] {
      started = linkrill::testing::RendezvousServer::start(rt_.executor(), o);
      return started.has_value();
    })) << started.error().message();
    if (!started) return false;
    rendezvous_ = std::move(*started);
    rendezvous_addr_ = rendezvous_->address();
    rendezvous_identity_ = rendezvous_->identity();
    return true;
  }

  fs::path program_dir() const { return scratch_.path() / "program"; }

  json base_config() const {
    const std::string rdv = linkrill::config::socket_addr_text(rendezvous_addr_);
    const std::string stun = linkrill::config::socket_addr_text(stun_->address());
    return json{{"rendezvous_servers", {rdv}},
                {"signaling_pins", {{rdv, {rendezvous_->fingerprint()}}}},
                {"require_signaling_pin", true},
                {"stun_servers", {stun}},
                {"prediction_stun_servers", {stun}},
                {"mapping_confirmation_stun_servers", {stun}},
                {"expected_cluster_id", "lab"},
                {"update_servers", json::array()}};
  }
  // The configured rendezvous server is `addr`, pinned as before.
  void register_at(const linkrill::config::SocketAddr& addr) {
    const std::string text = linkrill::config::socket_addr_text(addr);
    config_["rendezvous_servers"] = {text};
    config_["signaling_pins"] = {{text, {rendezvous_->fingerprint()}}};
    write_config();
  }
  void write_config() { write_file(program_dir() / "config.json", config_.dump()); }
  void write_shares(const json& shares) { write_file(data_dir_ / "server-config.json", shares.dump()); }
  void share_docs() { write_shares({{"shared_dirs", {docs_.string()}}}); }

  void start_core() { core_ = linkrill::spawn(rt_.executor(), run_service_core(data_dir_, options_)); }
  // The core's result once it ended by itself.
  Result<void> core_result() {
    EXPECT_TRUE(eventually([&] { return core_.is_finished(); }, 15s));
    return rt_.run(core_.join());
  }

  std::optional<status::ServiceStatusData> status() const { return status::read_service_status(data_dir_); }
  bool phase_is(std::string_view phase) const {
    auto s = status();
    return s && s->phase == phase;
  }
  std::string fingerprint() const { return status() ? status()->fingerprint : std::string(); }
  // Connections of the service to the rendezvous server, ended or open.
  size_t registrations() { return closed() + online(); }
  size_t closed() {
    const std::string fp = fingerprint();
    size_t n = 0;
    for (const auto& c : rendezvous_->closed_connections()) n += c.fingerprint == fp;
    return n;
  }
  size_t online() {
    const std::string fp = fingerprint();
    size_t n = 0;
    for (const auto& o : rendezvous_->online_nodes()) n += o.fingerprint == fp;
    return n;
  }
  // Registrations the core has logged.
  size_t logged_registrations() {
    const std::string text = log_.text();
    size_t n = 0;
    for (auto at = text.find("信令登记成功"); at != std::string::npos; at = text.find("信令登记成功", at + 1)) ++n;
    return n;
  }
  // A fresh stop request for the next core of the same test.
  void renew_stop() {
    stop_->request();
    if (core_.valid()) {
      EXPECT_TRUE(eventually([&] { return core_.is_finished(); }, 15s));
    }
    core_ = {};
    stop_ = std::make_shared<TestStop>();
    options_.env.shutdown_requested = [stop = stop_] { return stop->flag.load(); };
    options_.env.shutdown_wait = [stop = stop_] { return wait_for_stop(stop); };
  }

  // A manager's visit to this service: it lists docs and reads hello.txt.
  linkrill::testing::ManagerRound visit() const {
    linkrill::testing::ManagerRound r;
    r.config = linkrill::testing::manager_config(rendezvous_addr_, rendezvous_->fingerprint(), {stun_->address()});
    r.peer = fingerprint();
    r.list = "docs";
    r.read = "docs/hello.txt";
    r.digest = *linkrill::blake3_hex_of_file((docs_ / "hello.txt").string());
    return r;
  }
  Result<linkrill::testing::ManagerRoundReport> manager_round() {
    return rt_.run(linkrill::testing::run_manager_round(visit(), {}, &made_));
  }

  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(delays_->mutex);
    return delays_->list;
  }

  linkrill::transport::testing::ScratchDir scratch_;
  fs::path data_dir_ = scratch_.path() / "VANTREL";
  fs::path docs_;
  linkrill::node::testing::Runtime rt_;
  std::unique_ptr<linkrill::testing::StunResponder> stun_;
  linkrill::quic::SocketAddr rendezvous_addr_{asio::ip::make_address("127.0.0.1"), 0};
  std::optional<linkrill::transport::NodeIdentity> rendezvous_identity_;
  std::unique_ptr<linkrill::testing::RendezvousServer> rendezvous_;
  json config_;
  std::shared_ptr<TestStop> stop_ = std::make_shared<TestStop>();
  std::shared_ptr<std::atomic<uint64_t>> changes_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<int>> keep_awake_calls_ = std::make_shared<std::atomic<int>>(0);
  struct Delays {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> list;
  };
  std::shared_ptr<Delays> delays_ = std::make_shared<Delays>();
  CoreOptions options_;
  linkrill::TaskHandle<void> core_;
  std::vector<std::weak_ptr<void>> made_;
  linkrill::testing::LogCapture log_;
};

TEST(Backoff, GrowsToItsCeilingWithUpTo500Milliseconds) {
  const LoopTimings t;
  const struct {
    uint32_t attempts;
    uint64_t random;
    std::chrono::milliseconds delay;
  } rows[] = {{1, 0, 2000ms},  {2, 0, 4000ms},    {3, 0, 8000ms},        {4, 0, 16000ms},
              {5, 0, 30000ms}, {6, 0, 30000ms},   {UINT32_MAX, 0, 30000ms}, {1, 500, 2500ms},
              {1, 501, 2000ms}, {5, UINT64_MAX, 30000ms + std::chrono::milliseconds(UINT64_MAX % 501)}};
  for (const auto& row : rows)
    EXPECT_EQ(backoff_delay(row.attempts, row.random, t), row.delay) << row.attempts << " " << row.random;
}

TEST(WatchedSettings, UpdateServersAloneAreNotAChange) {
  linkrill::config::NetworkConfig a;
  a.rendezvous_addrs = {*linkrill::config::parse_socket_addr("127.0.0.1:7000")};
  a.stun_addrs = {*linkrill::config::parse_socket_addr("[::1]:3478")};
  a.signaling_pins["127.0.0.1:7000"] = {"aa", "bb"};
  auto b = a;
  b.update_servers = {"https://updates.example/"};
  EXPECT_TRUE(same_watched_settings(a, b));
  b.signaling_pins["127.0.0.1:7000"] = {"bb", "aa"};  // pins compare as a set
  EXPECT_TRUE(same_watched_settings(a, b));

  using Edit = std::function<void(linkrill::config::NetworkConfig&)>;
  const std::pair<const char*, Edit> edits[] = {
      {"rendezvous host", [](auto& c) { c.rendezvous_hosts = {"rdv.example:7000"}; }},
      {"pins", [](auto& c) { c.signaling_pins["127.0.0.1:7000"] = {"aa"}; }},
      {"require pin", [](auto& c) { c.require_signaling_pin = true; }},
      {"stun address", [](auto& c) { c.stun_addrs[0].port(3479); }},
      {"stun scope id",
       [](auto& c) { reinterpret_cast<sockaddr_in6*>(c.stun_addrs[0].data())->sin6_scope_id = 2; }},
      {"stun flow information",
       [](auto& c) { reinterpret_cast<sockaddr_in6*>(c.stun_addrs[0].data())->sin6_flowinfo = 7; }},
      {"stun host", [](auto& c) { c.stun_hosts = {"stun.example:3478"}; }},
      {"prediction", [](auto& c) { c.prediction_stun_addrs = c.stun_addrs; }},
      {"confirmation", [](auto& c) { c.mapping_confirmation_stun_addrs = c.stun_addrs; }},
      {"cluster", [](auto& c) { c.expected_cluster_id = ""; }},
      {"https error", [](auto& c) { c.https_signaling_servers = {{"127.0.0.1:7443", {"aa"}, false, "bad"}}; }},
      {"port mapping error",
       [](auto& c) {
         c.port_mapping.emplace();
         c.port_mapping->configuration_error = "bad";
       }},
  };
  for (const auto& [name, edit] : edits) {
    auto changed = a;
    edit(changed);
    EXPECT_FALSE(same_watched_settings(a, changed)) << name;
  }
}

// The start-up's edge cases: what the status file and the core's outcome say.
TEST_F(CoreTest, StartUpEdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* phase;
    const char* status_error;
    const char* core_error;  // nullptr: the core keeps running
    const char* log_line;
  };
  const fs::path other_docs = scratch_.path() / "elsewhere" / "docs";
  fs::create_directories(other_docs);
  const Case cases[] = {
      {"two folders with one name",
       [&] { write_shares({{"shared_dirs", {docs_.string(), other_docs.string()}}}); }, "online",
       nullptr, nullptr, "共享名无效或重名（跳过）: "},
      {"every folder missing",
       [&] { write_shares({{"shared_dirs", {(scratch_.path() / "gone").string()}}}); }, "error",
       "共享目录全部无效——请在程序中重新配置", "无有效共享目录", "共享目录不存在或不可访问（跳过）: "},
      {"no rendezvous server",
       [&] {
         share_docs();
         config_.erase("rendezvous_servers");
         write_config();
       },
       "error", "服务未配置（config.json 缺少服务器地址）", "信令地址未配置", "文件服务核心异常退出: 信令地址未配置"},
      {"only HTTPS signalling targets",
       [&] {
         share_docs();
         config_.erase("rendezvous_servers");
         config_["https_signaling_servers"] =
             json::array({json{{"address", "127.0.0.1:7443"}, {"pins", json::array({std::string(64, 'a')})}}});
         write_config();
       },
       "error", "服务未配置（config.json 缺少服务器地址）", "信令地址未配置", nullptr},
      // Kept, so that the file service refuses its requests rather than
      // serving them from the default folder.
      {"a folder reached through a link",
       [&] {
         fs::create_directories(scratch_.path() / "via");
         std::error_code ec;
         fs::create_directory_symlink(docs_, scratch_.path() / "via" / "docs", ec);
         write_shares({{"shared_dirs", {(scratch_.path() / "via" / "docs").string()}}});
       },
       "online", nullptr, nullptr, "共享目录路径包含链接（拒绝访问，请在程序中重新保存共享列表）: "},
      {"keep-awake off",
       [&] { write_shares({{"shared_dirs", {docs_.string()}}, {"prevent_sleep", false}}); }, "online",
       nullptr, nullptr, "防休眠已关闭（程序配置项）"},
      {"keep-awake on, no system bus", [&] { share_docs(); }, "online", nullptr, nullptr,
       "启用防休眠失败（不影响文件服务）: test: no system bus"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_dir_ = scratch_.path() / ("case-" + std::to_string(n++)) / "VANTREL";
    fs::create_directories(data_dir_);
    config_ = base_config();
    write_config();
    *keep_awake_calls_ = 0;
    c.arrange();
    start_core();
    if (c.core_error) {
      auto r = core_result();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.core_error);
    } else {
      ASSERT_TRUE(eventually([&] { return phase_is(c.phase); })) << (status() ? status()->phase : "no status");
    }
    auto s = status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phase, c.phase);
    EXPECT_EQ(s->error.value_or(""), c.status_error ? c.status_error : "");
    EXPECT_EQ(s->fingerprint.size(), 64u);
    EXPECT_EQ(s->version, "3.0.6");
    EXPECT_EQ(s->process_id, static_cast<uint32_t>(::getpid()));
    if (std::string_view(c.phase) == "online") {
      EXPECT_EQ(s->mounts, std::vector<std::string>{"docs"});
    }
    if (c.log_line) {
      EXPECT_NE(log_.text().find(c.log_line), std::string::npos) << log_.text();
    }
    const bool wants_sleep_guard = std::string_view(c.name).starts_with("keep-awake on");
    if (std::string_view(c.name).starts_with("keep-awake")) {
      EXPECT_EQ(*keep_awake_calls_, wants_sleep_guard ? 1 : 0);
    }
    if (!c.core_error) {
      stop_->request();
      auto r = core_result();
      EXPECT_TRUE(r) << r.error().message();
    }
    renew_stop();
  }
}

TEST_F(CoreTest, WithoutSharesItWaitsAndTakesTheFirstOneWithoutARestart) {
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("unconfigured"); }));
  auto s = status();
  EXPECT_EQ(s->error.value_or(""), "尚未配置共享目录——打开程序添加后自动生效");
  EXPECT_TRUE(s->mounts.empty());
  const std::string boot_id = s->boot_id;
  EXPECT_EQ(boot_id.size(), 32u);

  share_docs();
  ASSERT_TRUE(eventually([&] { return phase_is("online"); }));
  EXPECT_EQ(status()->mounts, std::vector<std::string>{"docs"});
  EXPECT_EQ(status()->boot_id, boot_id);
  auto round = manager_round();
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(round->names, std::vector<std::string>{"hello.txt"});

  // The stop sequence: link closed politely, endpoint closed; the file keeps its last phase.
  stop_->request();
  ASSERT_TRUE(core_result());
  EXPECT_TRUE(phase_is("online"));
  EXPECT_NE(log_.text().find("服务已停止"), std::string::npos);
  // The rendezvous server takes the close in its own time.
  EXPECT_TRUE(eventually([&] {
    const auto closed = rendezvous_->closed_connections();
    return std::any_of(closed.begin(), closed.end(), [&](const auto& c) {
      return c.fingerprint == fingerprint() && c.info.reason == "signal closed";
    });
  }, 20s));
}

// A temporary that a killed service recorded goes at the next start, with
// "已清理 1 个遗留的上传临时文件"; files that only look like temporaries, in a
// writable and in a read-only share, stay through that start and the next.
// The record stays the service's alone.
TEST_F(CoreTest, ItRemovesWhatAKilledServiceRecordedAndNothingElse) {
  const fs::path locked = scratch_.path() / "shares" / "locked";
  const std::string chunk_like = ".upload-p" + std::string(64, 'c');
  const std::vector<fs::path> look_alikes = {docs_ / "upload-1702828800000000", docs_ / ("holiday.jpg" + chunk_like),
                                             locked / "upload-0123456789abcdef", locked / ("holiday.jpg" + chunk_like)};
  const auto hours_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 3h);
  const struct ::timespec when[2] = {{hours_ago, 0}, {hours_ago, 0}};
  for (const auto& f : look_alikes) {
    write_file(f, "the user's own");
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), when, 0), 0);
  }
  write_shares({{"shared_dirs", {json{{"path", docs_.string()}, {"readonly", false}},
                                 json{{"path", locked.string()}, {"readonly", true}}}}});
  auto swept = [&] {
    const std::string text = log_.text();
    size_t n = 0;
    for (auto at = text.find("已清理 1 个遗留的上传临时文件"); at != std::string::npos;
         at = text.find("已清理 1 个遗留的上传临时文件", at + 1))
      ++n;
    return n;
  };
  for (size_t start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // What the killed run left: a temporary it made, and its record.
    const fs::path left = docs_ / ("big" + std::to_string(start) + ".bin" + chunk_like);
    write_file(left, "half an upload");
    linkrill::UniqueFd fd(::open(left.c_str(), O_RDONLY | O_CLOEXEC));
    auto id = linkrill::server::temp_file_id(fd.get());
    ASSERT_TRUE(id);
    write_file(data_dir_ / "upload-temps.bin",
               linkrill::server::encode_temp_record({{{docs_.string(), {}, left.filename().string()}, *id}}));
    start_core();
    ASSERT_TRUE(eventually([&] { return swept() == start + 1; }, 20s)) << log_.text();
    EXPECT_FALSE(fs::exists(left));
    for (const auto& f : look_alikes) EXPECT_TRUE(fs::exists(f)) << f;
    renew_stop();
  }
  struct ::stat st {};
  ASSERT_EQ(::stat((data_dir_ / "upload-temps.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(data_dir_ / "upload-temps.bin", std::ios::binary);
  auto stored = linkrill::server::decode_temp_record(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->empty());
}

TEST_F(CoreTest, AStopWhileWaitingForSharesEndsAtOnce) {
  options_.timings.share_recheck = 1h;
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("unconfigured"); }));
  const auto t0 = std::chrono::steady_clock::now();
  stop_->request();
  ASSERT_TRUE(core_result());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(phase_is("unconfigured"));
  // The stop came inside the wait, not at the head of a pass.
  EXPECT_EQ(log_.text().find("服务停止（未配置阶段）"), std::string::npos);
}

// The core started again takes its node's last port, so that the node can
// answer the last run's connections with stateless resets.
TEST_F(CoreTest, AStartedAgainCoreTakesItsNodesLastPort) {
  auto ports = std::make_shared<linkrill::Locked<std::vector<std::uint16_t>>>();
  options_.env.on_node = [this, ports](const std::shared_ptr<linkrill::node::PeerNode>& n) {
    rt_.watch(n);
    ports->with([&](auto& v) { v.push_back(n->demux_local_port().value_or(0)); });
  };
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online"); }));
  renew_stop();
  const auto first = ports->with([](auto& v) { return v.at(0); });
  ASSERT_NE(first, 0);
  ASSERT_TRUE(eventually([&] {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), first), ec);
    return !ec;
  }, 20s)) << "the first core's node kept its socket";
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online") && ports->with([](auto& v) { return v.size(); }) == 2; }));
  EXPECT_EQ(ports->with([](auto& v) { return v.at(1); }), first);
}

// A manager that downloads until its connection ends, and how it ended.
struct Downloader {
  linkrill::testing::ManagerConnection conn;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct End {
    std::optional<linkrill::quic::CloseInfo> info;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<linkrill::Locked<End>> end = std::make_shared<linkrill::Locked<End>>();
  linkrill::TaskHandle<void> downloading, watching;
};

// Pieces of `remote` (of `size` bytes) one after the other, round and round,
// until the connection fails them. They land in memory and are dropped after
// each piece (a piece is forced to storage, which /dev/null refuses).
Task<void> keep_downloading(std::shared_ptr<linkrill::quic::Connection> c, std::string remote, std::uint64_t size,
                            std::shared_ptr<std::atomic<std::uint64_t>> received) {
  constexpr std::uint64_t kPiece = 1 << 20;
  linkrill::UniqueFd sink(::memfd_create("piece", MFD_CLOEXEC));
  if (!sink.valid()) co_return;
  linkrill::client::CancelFlag cancel;
  linkrill::client::TransferTiming timing;
  for (std::uint64_t offset = 0;; offset = (offset + kPiece) % size) {
    auto piece = co_await linkrill::client::download_chunk(c, remote, sink.get(), offset, kPiece, cancel, timing);
    if (!piece || ::ftruncate(sink.get(), 0) != 0) co_return;
    received->fetch_add(kPiece);
  }
}

Task<void> note_end(std::shared_ptr<linkrill::quic::Connection> c, std::shared_ptr<linkrill::Locked<Downloader::End>> end) {
  auto info = co_await c->closed();
  end->with([&](auto& e) {
    e.info = std::move(info);
    e.at = std::chrono::steady_clock::now();
  });
}

// The largest and the 95th percentile (nearest rank) of `v`, in ms.
std::pair<long, long> max_and_p95(std::vector<std::chrono::milliseconds> v) {
  std::sort(v.begin(), v.end());
  const size_t rank = (v.size() * 95 + 99) / 100;
  return {static_cast<long>(v.back().count()), static_cast<long>(v.at(rank - 1).count())};
}

// The service stopped while 16 managers download from it, then started
// again on the same data folder: each manager's connection ends by the
// stop's close or by the next run's stateless reset, never by its idle
// timeout, and each gets in again over its own node and link. The times
// are printed, not checked.
TEST_F(CoreTest, ManagersOfAServiceStoppedUnderLoadHearOfItAndGetInAgain) {
  using Clock = std::chrono::steady_clock;
  constexpr int kManagers = 16;
  // Sparse, so nothing of it is on the disk; the downloads go round it.
  constexpr std::uint64_t kBigSize = std::uint64_t{1} << 30;
  {
    linkrill::UniqueFd big(::open((docs_ / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(big.valid());
    ASSERT_EQ(::ftruncate(big.get(), kBigSize), 0);
  }
  struct Made {
    std::weak_ptr<void> node, socket;
    std::uint16_t port = 0;
  };
  auto cores = std::make_shared<linkrill::Locked<std::vector<Made>>>();
  options_.env.on_node = [this, cores](const std::shared_ptr<linkrill::node::PeerNode>& n) {
    rt_.watch(n);
    cores->with([&](auto& v) { v.push_back({n, n->demux(), n->demux_local_port().value_or(0)}); });
  };
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online"); }));
  const std::string first_boot = status()->boot_id;

  const linkrill::testing::ManagerRound round = visit();
  std::vector<Downloader> managers(kManagers);
  for (auto& m : managers) {
    linkrill::testing::ManagerRoundReport report;
    auto conn = rt_.run(linkrill::testing::connect_manager(round, report, {}, &made_));
    ASSERT_TRUE(conn) << conn.error().message();
    m.conn = std::move(*conn);
    m.downloading = linkrill::spawn(rt_.executor(), keep_downloading(m.conn.session.connection, "docs/big.bin",
                                                                     kBigSize, m.received));
    m.watching = linkrill::spawn(rt_.executor(), note_end(m.conn.session.connection, m.end));
  }
  // Bytes arrive on every connection, and then again on every one: all are
  // busy at the stop.
  std::vector<std::uint64_t> seen(kManagers);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < kManagers; ++i)
        if (*managers[i].received <= seen[i]) return false;
      return true;
    }, 60s)) << "not every download got going";
    for (int i = 0; i < kManagers; ++i) seen[i] = *managers[i].received;
  }

  const auto stopped_at = Clock::now();
  renew_stop();
  // The process would end here and free the socket; in this one the node
  // and its socket go once the runtime has run their last handlers.
  ASSERT_TRUE(eventually([&] {
    return cores->with([](auto& v) { return v.at(0).node.expired() && v.at(0).socket.expired(); });
  }, 20s)) << "the first core's node kept its socket";
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online") && status()->boot_id != first_boot; }, 20s));
  const auto online_at = Clock::now();
  // On the old address, so that the old connections' packets draw resets.
  EXPECT_EQ(cores->with([](auto& v) { return v.at(1).port; }), cores->with([](auto& v) { return v.at(0).port; }));

  // Every manager connects again, lists and reads, all at once.
  auto again = [](linkrill::testing::ManagerConnection* m, linkrill::testing::ManagerRound r,
                  std::shared_ptr<Clock::time_point> done) -> Task<Result<void>> {
    LR_CO_TRY(co_await linkrill::testing::reconnect_manager(*m, r));
    linkrill::testing::ManagerRoundReport report;
    const auto t0 = Clock::now();
    LR_CO_TRY(co_await linkrill::testing::list_and_read(m->session, r, report, t0));
    *done = Clock::now();
    co_return Result<void>{};
  };
  std::vector<std::shared_ptr<Clock::time_point>> worked(kManagers);
  std::vector<linkrill::TaskHandle<void>> rounds;
  for (int i = 0; i < kManagers; ++i) {
    worked[i] = std::make_shared<Clock::time_point>();
    rounds.push_back(linkrill::spawn(rt_.executor(), again(&managers[i].conn, round, worked[i])));
  }
  std::vector<std::chrono::milliseconds> ends, works;
  // Joined before anything may end the test: the rounds use the managers.
  for (int i = 0; i < kManagers; ++i) {
    auto r = rt_.run(rounds[i].join());
    EXPECT_TRUE(r) << i << ": " << r.error().message();
    if (r) works.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*worked[i] - online_at));
  }
  int by_close = 0, by_reset = 0;
  for (int i = 0; i < kManagers; ++i) {
    SCOPED_TRACE(i);
    // Past the 30 s idle timeout: an end by it fails below, by its kind.
    ASSERT_TRUE(eventually([&] { return managers[i].watching.is_finished(); }, 40s));
    const auto end = managers[i].end->with([](auto& e) { return e; });
    ASSERT_TRUE(end.info);
    using Kind = linkrill::quic::CloseInfo::Kind;
    if (end.info->kind == Kind::ApplicationClosed) {
      EXPECT_EQ(end.info->reason, kStoppedReason);
      ++by_close;
    } else {
      EXPECT_EQ(end.info->kind, Kind::Reset) << end.info->to_error().message();
      by_reset += end.info->kind == Kind::Reset;
    }
    ends.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(end.at - stopped_at));
  }
  for (auto& m : managers) {
    EXPECT_TRUE(eventually([&] { return m.downloading.is_finished(); }, 20s));
    m.conn.session.connection->close(0, "done");
  }
  ASSERT_EQ(works.size(), size_t{kManagers});
  const auto [end_max, end_p95] = max_and_p95(ends);
  const auto [work_max, work_p95] = max_and_p95(works);
  RecordProperty("ended_by_close", by_close);
  RecordProperty("ended_by_reset", by_reset);
  RecordProperty("end_after_stop_max_ms", static_cast<int>(end_max));
  RecordProperty("end_after_stop_p95_ms", static_cast<int>(end_p95));
  RecordProperty("works_after_online_max_ms", static_cast<int>(work_max));
  RecordProperty("works_after_online_p95_ms", static_cast<int>(work_p95));
  std::printf("restart under load: %d ended by close, %d by reset; end after stop max %ld p95 %ld ms; "
              "works again after online max %ld p95 %ld ms\n",
              by_close, by_reset, end_max, end_p95, work_max, work_p95);
}

TEST_F(CoreTest, AStaleIdentityLockDoesNotBlockTheStart) {
  write_file(data_dir_ / "identity" / "identity.lock", "");
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online"); }));
  EXPECT_FALSE(fs::exists(data_dir_ / "identity" / "identity.lock"));
}

// Editing only the update servers changes nothing; editing the STUN servers
// reconnects at once, without a back-off.
TEST_F(CoreTest, AWatchedSettingReconnectsAtOnceAndTheUpdateServersDoNot) {
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online") && registrations() == 1; }));

  config_["update_servers"] = {"https://updates.example/"};
  write_config();
  // Several watch ticks go by.
  const auto epoch = status()->network_epoch;
  std::this_thread::sleep_for(options_.timings.loop.watch_period * 5);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(closed(), 0u);

  auto second = linkrill::testing::StunResponder::start(
      linkrill::testing::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  config_["stun_servers"].push_back(linkrill::config::socket_addr_text((*second)->address()));
  write_config();
  ASSERT_TRUE(eventually([&] { return registrations() == 2 && phase_is("online"); }));
  EXPECT_EQ(closed(), 1u);
  EXPECT_TRUE(delays().empty());
  EXPECT_GT(status()->network_epoch, epoch);
  auto round = manager_round();
  EXPECT_TRUE(round) << round.error().message();
}

// Watch triggers other than the file: a network change and a gap of the
// boot-time clock between two ticks (the machine slept).
TEST_F(CoreTest, ANetworkChangeOrAClockGapReconnects) {
  auto clock = std::make_shared<linkrill::ManualClock>();
  options_.env.gap_clock = clock;
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online") && registrations() == 1; }));
  // Exactly the gap is not one.
  clock->advance(15s);
  std::this_thread::sleep_for(options_.timings.loop.watch_period * 3);
  EXPECT_EQ(registrations(), 1u);

  clock->advance(15s + 1ms);
  ASSERT_TRUE(eventually([&] { return registrations() == 2 && logged_registrations() == 2; }));
  // The new listen phase takes its count of network changes as it starts.
  std::this_thread::sleep_for(options_.timings.loop.watch_period * 2);
  ++*changes_;
  ASSERT_TRUE(eventually([&] { return registrations() == 3 && logged_registrations() == 3; }));
  EXPECT_TRUE(delays().empty());
}

// An edit while the registration runs is a change against the pass's own
// configuration, so it is acted on.
TEST_F(CoreTest, AnEditDuringTheRegistrationIsNotLost) {
  rendezvous_->delay_answers(24, 600ms);  // the directory question
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return rendezvous_->requests_seen(24) == 1; }));
  config_["stun_servers"].push_back("127.0.0.1:9");
  write_config();
  ASSERT_TRUE(eventually([&] { return registrations() == 1; }));
  ASSERT_TRUE(eventually([&] { return rendezvous_->requests_seen(24) == 2; }));
  rendezvous_->answer_normally(24);
  ASSERT_TRUE(eventually([&] { return registrations() == 2 && phase_is("online"); }));
  EXPECT_TRUE(delays().empty());
}

// A silent rendezvous server: every registration runs out of time and the
// waits between them grow to the ceiling; the status says offline.
TEST_F(CoreTest, AnUnreachableServerGivesTheBackOffSequence) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  register_at(silent.local_endpoint());
  options_.timings.loop.registration = 100ms;
  options_.env.random64 = [] { return uint64_t{500}; };  // the top of the random part
  options_.timings.loop.jitter_unit = 100us;
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return delays().size() >= 7; }, 30s));
  const auto d = delays();
  const std::vector<std::chrono::milliseconds> expected{90ms, 130ms, 210ms, 370ms, 650ms, 650ms, 650ms};
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(d.begin(), d.begin() + 7), expected);
  EXPECT_TRUE(phase_is("offline"));
  EXPECT_EQ(status()->error.value_or(""), "网络连接中断，正在自动重连…");
}

// A stop in the middle of a back-off wait or of a registration ends the core
// without finishing either.
TEST_F(CoreTest, AStopDuringBackOffOrRegistrationEndsAtOnce) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  register_at(silent.local_endpoint());
  share_docs();
  for (bool in_backoff : {true, false}) {
    SCOPED_TRACE(in_backoff ? "back-off" : "registration");
    options_.timings.loop.registration = in_backoff ? 50ms : 1h;
    options_.timings.loop.backoff_unit = 1h;
    delays_->list.clear();
    // What an earlier core sent does not count.
    silent.non_blocking(true);
    std::array<char, 2048> buf{};
    asio::error_code ignored;
    while (silent.available() > 0) silent.receive(asio::buffer(buf), 0, ignored);
    start_core();
    if (in_backoff) {
      ASSERT_TRUE(eventually([&] { return !delays().empty(); }));
    } else {
      // The first datagram of the registration's dial has arrived.
      ASSERT_TRUE(eventually([&] { return silent.available() > 0; }));
    }
    const auto t0 = std::chrono::steady_clock::now();
    stop_->request();
    ASSERT_TRUE(core_result());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    if (!in_backoff) {
      EXPECT_TRUE(delays().empty());
    }
    renew_stop();
  }
}

// The rendezvous server goes away and comes back on the same address: the
// service registers again by itself and a manager reaches it again.
TEST_F(CoreTest, ItReRegistersAfterTheRendezvousServerRestarts) {
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return phase_is("online"); }));
  ASSERT_TRUE(manager_round());

  rendezvous_.reset();
  ASSERT_TRUE(eventually([&] { return phase_is("offline"); }));
  EXPECT_TRUE(eventually([&] { return !delays().empty(); }));
  ASSERT_TRUE(start_rendezvous());
  ASSERT_TRUE(eventually([&] { return registrations() == 1 && phase_is("online"); }, 20s));
  auto round = manager_round();
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(round->read_bytes, fs::file_size(docs_ / "hello.txt"));
  EXPECT_NE(log_.text().find("网络连接中断，退避后自动重连…"), std::string::npos);
}

// The router's port mapping at start-up: a missing or silent router is a
// warning and the loop tries again; a wrong setting still ends the core.
TEST_F(CoreTest, APortMappingFailureAtBootIsAWarningUnlessTheSettingIsWrong) {
  asio::io_context io;
  asio::ip::udp::socket router(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  config_["port_mapping"] = {{"enabled", true},
                             {"protocol", "pcp"},
                             {"gateway", linkrill::config::socket_addr_text(router.local_endpoint())},
                             {"timeout_ms", 50},
                             {"attempts", 1},
                             {"session_seconds", 1}};
  write_config();
  share_docs();
  start_core();
  ASSERT_TRUE(eventually([&] { return log_.text().find("端口映射重新确认失败：") != std::string::npos; }, 15s));
  EXPECT_NE(log_.text().find("端口映射首次设置失败，连接循环稍后重试："), std::string::npos);
  EXPECT_FALSE(core_.is_finished());
  EXPECT_TRUE(phase_is("offline"));
  stop_->request();
  ASSERT_TRUE(core_result());
  renew_stop();

  config_["port_mapping"]["gateway"] = "router.example:5351";
  write_config();
  start_core();
  auto r = core_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port_mapping gateway must be literal IP:port");
}

}  // namespace
}  // namespace corbel_gui
