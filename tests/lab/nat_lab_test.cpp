// Hole punching between real kernel NATs in the namespace lab of
// tests/lab/nat_lab.sh. Needs root; skips without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/demux/demux.hpp"
#include "net/quic/test_support.hpp"
#include "net/stun/stun.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/service_manager/wire.hpp"
#include "server/state/status.hpp"
#include "tests/lab/lab_support.hpp"

namespace linkrill::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;
using demux::SocketAddr;

SocketAddr addr(const char* text) { return *stun::parse_socket_addr(text); }

// What the two STUN servers see of one socket bound in `host`.
std::vector<SocketAddr> mappings_seen_from(NatLab& lab, const std::string& host) {
  quic::testing::Runtime rt(1);
  demux::DemuxSocketPtr sock;
  bool entered = lab.inside(host, [&] {
    auto s = demux::bind_demux_socket(rt.executor(), SocketAddr(asio::ip::address_v6::any(), 0));
    if (s)
      sock = *s;
    else
      ADD_FAILURE() << "cannot bind in " << host << ": " << s.error().message();
  });
  EXPECT_TRUE(entered) << "cannot enter " << host;
  if (!sock) return {};
  std::vector<SocketAddr> seen;
  for (const char* server : {kLabStun1, kLabStun2}) {
    auto r = rt.run(stun::stun_probe(sock, addr(server), 1s));
    EXPECT_TRUE(r) << host << " to " << server << ": " << r.error().message();
    if (r) seen.push_back(stun::canonical_socket_addr(r->mapped));
  }
  sock.reset();
  rt.run(quic::testing::sleep(100ms));
  return seen;
}

TEST(NatLab, ConeKeepsOneMappingSymmetricMapsPerServer) {
  NatLab lab;
  std::string why;
  if (!lab.up("nl", why)) GTEST_SKIP() << why;
  ASSERT_TRUE(lab.router(1, Nat::Cone, false, why)) << why;
  ASSERT_TRUE(lab.router(2, Nat::Symmetric, false, why)) << why;
  ASSERT_TRUE(lab.host("cone", "1", why)) << why;
  ASSERT_TRUE(lab.host("sym", "2", why)) << why;
  auto pub = lab.host("pub", "public", why);
  ASSERT_TRUE(pub) << why;

  auto cone = mappings_seen_from(lab, "cone");
  ASSERT_EQ(cone.size(), 2u);
  EXPECT_EQ(cone[0].address().to_string(), "11.0.0.1");
  EXPECT_EQ(cone[0], cone[1]);

  auto sym = mappings_seen_from(lab, "sym");
  ASSERT_EQ(sym.size(), 2u);
  EXPECT_EQ(sym[0].address().to_string(), "11.0.0.2");
  EXPECT_EQ(sym[0].address(), sym[1].address());
  EXPECT_NE(sym[0].port(), sym[1].port());

  auto open = mappings_seen_from(lab, "pub");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].address().to_string(), *pub);
  EXPECT_EQ(open[0], open[1]);
}

// The server and manager programs of tests/lab/lab_peer.cpp in the lab,
// with a share holding a 16 MiB file whose digest b3sum gives.
class Topology : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFileSize = 16ull << 20;

  void SetUp() override {
    std::string why;
    if (!lab.up("nt", why)) GTEST_SKIP() << why;
    share = lab.dir() / "share";
    std::filesystem::create_directories(share / "sub");
    std::ofstream(share / "hello.txt") << "hello";
    std::ofstream big(share / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t m = 0; m < kFileSize >> 20; ++m) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + m * 7 + (i >> 11)) & 0xff);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    big.close();
    digest = run_output("b3sum --no-names " + (share / "big.bin").string());
    while (!digest.empty() && digest.back() == '\n') digest.pop_back();
    ASSERT_EQ(digest.size(), 64u) << digest;
  }

  void add_router(int n, Nat nat, bool upnp = false) {
    std::string why;
    ASSERT_TRUE(lab.router(n, nat, upnp, why)) << why;
  }
  std::string add_host(const std::string& name, const std::string& at) {
    std::string why;
    auto a = lab.host(name, at, why);
    EXPECT_TRUE(a) << why;
    return a.value_or("");
  }

  std::vector<std::string> common() const {
    return {"--rendezvous",
            kLabRendezvous,
            "--rendezvous-fingerprint",
            lab.rendezvous_fingerprint(),
            "--stun",
            std::string(kLabStun1) + "," + kLabStun2};
  }

  struct Server {
    std::unique_ptr<LabProcess> process;
    std::string fingerprint, mapped;
  };
  // A file server on `host` sharing the folder as "docs", ready for punch requests.
  Server serve(const std::string& host, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {kPeer, "serve", "--share", "docs=" + share.string()};
    auto c = common();
    args.insert(args.end(), c.begin(), c.end());
    args.insert(args.end(), extra.begin(), extra.end());
    Server s;
    s.process = lab.spawn(host, args);
    EXPECT_TRUE(s.process) << "cannot start the server";
    if (!s.process) return s;
    for (;;) {
      auto line = s.process->read_line(20s);
      if (!line || line->starts_with("failed")) {
        ADD_FAILURE() << "the server did not get ready: " << line.value_or("(nothing)") << "\n" << lab.logs();
        return s;
      }
      if (line->starts_with("mapped ")) s.mapped = line->substr(7);
      if (line->starts_with("fingerprint ")) s.fingerprint = line->substr(12);
      if (*line == "ready") return s;
    }
  }

  struct Outcome {
    int status = -1;
    std::vector<std::string> lines;
    std::string log;
    // The words after `key` on its first line ("connected", "failed", ...).
    std::vector<std::string> words(const std::string& key) const {
      for (const auto& l : lines) {
        if (!l.starts_with(key + " ")) continue;
        std::istringstream in(l.substr(key.size() + 1));
        std::vector<std::string> out;
        for (std::string w; in >> w;) out.push_back(w);
        return out;
      }
      return {};
    }
    std::string all() const {
      std::string out;
      for (const auto& l : lines) out += l + "\n";
      return out;
    }
  };
  // One manager attempt from `host` to the server: connect, list "docs",
  // read the big file and check its digest.
  Outcome connect(const std::string& host, const std::string& fingerprint, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"connect", "--peer",       fingerprint, "--list",
                                     "docs",    "--read",       "docs/big.bin", "--digest", digest};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_manager(host, std::move(args));
  }
  // The manager program's own commands from `host`: connect_device to the
  // server by its number, then what `extra` asks for (--list, --download).
  Outcome manage(const std::string& host, const std::string& fingerprint, std::vector<std::string> extra) {
    std::vector<std::string> args = {"manage", "--peer", fingerprint};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_manager(host, std::move(args));
  }
  // The lab peer with `args` and the lab's settings on `host`, to its end.
  Outcome run_manager(const std::string& host, std::vector<std::string> args) {
    args.insert(args.begin(), kPeer);
    auto c = common();
    args.insert(args.end(), c.begin(), c.end());
    Outcome out;
    auto p = lab.spawn(host, args);
    EXPECT_TRUE(p) << "cannot start the manager";
    if (!p) return out;
    while (auto line = p->read_line(60s)) out.lines.push_back(*line);
    auto status = p->wait_exit(10s);
    EXPECT_TRUE(status) << "the manager did not end";
    out.status = status.value_or(-1);
    out.log = run_output("cat " + lab.dir().string() + "/" + host + ".*.log");
    return out;
  }
  // The server's log so far.
  std::string server_log(const std::string& host) const {
    return run_output("cat " + lab.dir().string() + "/" + host + ".*.log");
  }
  // A whole round worked: connected to `remote_ip`, listed, read all of the file.
  void expect_round(const Outcome& o, const std::string& remote_ip) {
    ASSERT_EQ(o.status, 0) << o.all() << o.log << lab.logs();
    auto connected = o.words("connected");
    ASSERT_EQ(connected.size(), 2u) << o.all();
    EXPECT_EQ(connected[1].substr(0, connected[1].rfind(':')), remote_ip) << o.all();
    auto listed = o.words("listed");
    ASSERT_EQ(listed.size(), 1u) << o.all();
    EXPECT_EQ(listed[0], "3");  // hello.txt, big.bin, sub
    auto read = o.words("read");
    ASSERT_EQ(read.size(), 2u) << o.all();
    EXPECT_EQ(read[0], std::to_string(kFileSize));
  }

  // The manager's commands connected to `remote_ip` and listed the share.
  void expect_managed(const Outcome& o, const std::string& remote_ip) {
    ASSERT_EQ(o.status, 0) << o.all() << o.log << lab.logs();
    auto connected = o.words("connected");
    ASSERT_EQ(connected.size(), 2u) << o.all();
    EXPECT_EQ(connected[1].substr(0, connected[1].rfind(':')), remote_ip) << o.all();
    EXPECT_EQ(o.words("listed"), std::vector<std::string>{"3"}) << o.all();
  }

  // Router 1 a symmetric NAT with the server behind it; the manager public.
  Server symmetric_server_public_manager() {
    add_router(1, Nat::Symmetric);
    add_host("srv", "1");
    add_host("mgr", "public");
    return serve("srv");
  }

  static constexpr const char* kDialled = "直连成功";
  inline static const std::string kPeer = std::string(LINKRILL_BINARY_DIR) + "/tests/linkrill_lab_peer";
  NatLab lab;
  std::filesystem::path share;
  std::string digest;
};

// Two cone NATs: the server waits and the manager dials its public mapping.
TEST_F(Topology, BehindTwoConeNats) {
  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  add_host("srv", "1");
  add_host("mgr", "2");
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  auto o = connect("mgr", server.fingerprint);
  expect_round(o, "11.0.0.1");
  EXPECT_NE(o.log.find(kDialled), std::string::npos) << o.log;
  EXPECT_EQ(server_log("srv").find(kDialled), std::string::npos);
}

// The manager program's own commands through two cone NATs: connect_device
// by server number, then list.
TEST_F(Topology, ManagerCommandsBehindTwoConeNats) {
  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  add_host("srv", "1");
  add_host("mgr", "2");
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  expect_managed(manage("mgr", server.fingerprint, {"--list", "docs"}), "11.0.0.1");
}

// A symmetric server NAT and a manager on a public address: the server dials.
TEST_F(Topology, SymmetricServerPublicManager) {
  auto server = symmetric_server_public_manager();
  ASSERT_EQ(server.fingerprint.size(), 64u);
  auto o = connect("mgr", server.fingerprint);
  expect_round(o, "11.0.0.1");
  EXPECT_EQ(o.log.find(kDialled), std::string::npos) << o.log;
  EXPECT_NE(server_log("srv").find(kDialled), std::string::npos) << server_log("srv");
}

// The server presents another certificate than the number the manager holds.
TEST_F(Topology, WrongCertificateIsRefused) {
  auto server = symmetric_server_public_manager();
  ASSERT_EQ(server.fingerprint.size(), 64u);
  const std::string other(64, 'a');
  auto o = connect("mgr", server.fingerprint, {"--expect", other});
  EXPECT_EQ(o.status, 1) << o.all();
  EXPECT_TRUE(o.words("connected").empty()) << o.all();
  EXPECT_NE(o.all().find("直连对端指纹不匹配: 期望 " + other + " 实际 " + server.fingerprint), std::string::npos)
      << o.all();
}

// Both behind one NAT: they meet on their host candidates of the shared LAN.
TEST_F(Topology, BehindOneNat) {
  add_router(1, Nat::Cone);
  auto server_ip = add_host("srv", "1");
  add_host("mgr", "1");
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  expect_round(connect("mgr", server.fingerprint), server_ip);
}

// The server's router forwards its port (PCP through miniupnpd); the manager
// sits behind a symmetric NAT, so only the mapped candidate gets through.
TEST_F(Topology, MappedPortThroughTheRouter) {
  add_router(1, Nat::Cone, true);
  add_router(2, Nat::Symmetric);
  add_host("srv", "1");
  add_host("mgr", "2");
  auto server = serve("srv", {"--map-port", "192.168.1.1:5351"});
  ASSERT_EQ(server.fingerprint.size(), 64u);
  ASSERT_FALSE(server.mapped.empty());
  auto o = connect("mgr", server.fingerprint);
  expect_round(o, "11.0.0.1");
  if (HasFatalFailure()) return;
  EXPECT_EQ(o.words("connected")[1], server.mapped) << o.all();
}

// The manager's router reaches the internet over a long, lossy path (80 ms
// each way, 3 % of the frames lost each way). Both ends use BBR, so a 1 MiB
// upload (the manager sends) keeps up with a 1 MiB download (the server
// sends); with the default controller on the manager's side the upload
// took about ten times as long.
TEST_F(Topology, UploadOverALossyDelayedLinkKeepsUpWithTheDownload) {
  namespace fs = std::filesystem;
  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  std::string why;
  ASSERT_TRUE(lab.shape(2, 80, 3, why)) << why;
  add_host("srv", "1");
  add_host("mgr", "2");
  auto write_mib = [](const fs::path& p, int seed) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 167 + seed + (i >> 13)) & 0xff);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  };
  write_mib(share / "mib.bin", 1);
  const fs::path outbox = lab.dir() / "outbox";
  fs::create_directories(outbox);
  write_mib(outbox / "up.bin", 2);
  std::string mib_digest = run_output("b3sum --no-names " + (share / "mib.bin").string());
  while (!mib_digest.empty() && mib_digest.back() == '\n') mib_digest.pop_back();

  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  auto o = manage("mgr", server.fingerprint,
                  {"--download", "docs/mib.bin", "--digest", mib_digest, "--upload", (outbox / "up.bin").string(),
                   "--upload-to", "docs/sub", "--budget-ms", "60000"});
  ASSERT_EQ(o.status, 0) << o.all() << o.log << lab.logs();
  auto down = o.words("downloaded"), up = o.words("uploaded");
  ASSERT_EQ(down.size(), 2u) << o.all();
  ASSERT_EQ(up.size(), 2u) << o.all();
  EXPECT_EQ(up[0], std::to_string(1 << 20));
  const long long down_ms = std::stoll(down[1]), up_ms = std::stoll(up[1]);
  // Loss makes single runs vary; a quarter and half a second of room keeps
  // a fair run from failing while a crawling sender still does.
  EXPECT_LE(up_ms, down_ms + down_ms / 4 + 500) << o.all();
  std::printf("1 MiB over 160 ms and 3 %% loss: download %lld ms, upload %lld ms\n", down_ms, up_ms);
}

// A router on the way starts refusing IP packets over 1,400 bytes during a
// manager download, as a tunnel that comes up under the session would:
// dropped without a word, or with ICMP "fragmentation needed" (which the
// sockets do not heed: they leave the size to QUIC's probing). The download
// on the same connection goes on and arrives whole.
class ShrinkingPath : public Topology, public ::testing::WithParamInterface<bool> {};

TEST_P(ShrinkingPath, ADownloadGoesOnWhenARouterStartsDroppingLargePackets) {
  namespace fs = std::filesystem;
  const bool silent = GetParam();
  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  add_host("srv", "1");
  add_host("mgr", "2");
  // Large enough to be still on its way when the router changes.
  constexpr std::uint64_t kLarge = 96ull << 20;
  {
    std::ofstream out(share / "large.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t m = 0; m < kLarge >> 20; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(m * 31 + i / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string large_digest = run_output("b3sum --no-names " + (share / "large.bin").string());
  while (!large_digest.empty() && large_digest.back() == '\n') large_digest.pop_back();
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);

  std::vector<std::string> args = {kPeer,        "manage",    "--peer",      server.fingerprint,
                                   "--download", "docs/large.bin", "--digest", large_digest,
                                   "--budget-ms", "120000"};
  auto c = common();
  args.insert(args.end(), c.begin(), c.end());
  auto p = lab.spawn("mgr", args);
  ASSERT_TRUE(p);
  const auto started = std::chrono::steady_clock::now();
  // What router 2 has forwarded to the manager's host so far.
  const std::string counter =
      "ip netns exec " + lab.ns("r2") + " cat /sys/class/net/x-mgr/statistics/tx_bytes 2>/dev/null";
  auto forwarded = [&] { return std::strtoull(run_output(counter).c_str(), nullptr, 10); };
  const auto begin = forwarded();
  while (forwarded() < begin + (16ull << 20)) {
    if (auto status = p->wait_exit(5ms)) FAIL() << "the download ended before the router changed: " << *status;
  }
  std::string why;
  ASSERT_TRUE(lab.shrink(2, 1400, silent, why)) << why;
  const auto changed = std::chrono::steady_clock::now();
  // The data flows again on the same connection: long before its idle
  // time-out (30 s) could end it and a new one take over the download.
  const auto at_change = forwarded();
  while (forwarded() < at_change + (8ull << 20) && std::chrono::steady_clock::now() - changed < 15s)
    std::this_thread::sleep_for(5ms);
  const auto resumed = std::chrono::steady_clock::now() - changed;
  EXPECT_LT(resumed, 15s) << "the download stalled after the router changed";
  Outcome o;
  while (auto line = p->read_line(150s)) o.lines.push_back(*line);
  auto status = p->wait_exit(10s);
  ASSERT_TRUE(status) << "the manager did not end";
  o.log = run_output("cat " + lab.dir().string() + "/mgr.*.log");
  ASSERT_EQ(*status, 0) << o.all() << o.log << lab.logs();
  auto down = o.words("downloaded");
  ASSERT_EQ(down.size(), 2u) << o.all();
  EXPECT_EQ(down[0], std::to_string(kLarge));
  std::printf("96 MiB download, router refusing over 1,400 bytes (%s) %lld ms in: %s ms in all, 8 MiB more %lld ms "
              "after the change\n",
              silent ? "silently" : "with ICMP",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(changed - started).count()),
              down[1].c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()));
}

INSTANTIATE_TEST_SUITE_P(Router, ShrinkingPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Silently" : "WithIcmp"; });

// A measurement, not a check for every run (it takes many minutes; run it
// with --gtest_also_run_disabled_tests): downloads and uploads of 16 MiB,
// each on a fresh connection, through the manager's router on a wire of
// 80 ms each way losing 10 % of the frames each way, a third of them with
// a 2 s blackout 3 s after connecting. None may take more than three times
// the median. LINKRILL_LOSSY_RUNS sets how many of each (30).
TEST_F(Topology, DISABLED_LossyWireTransfersFinishNearTheirMedian) {
  namespace fs = std::filesystem;
  const char* runs_env = std::getenv("LINKRILL_LOSSY_RUNS");
  const int runs = runs_env ? std::atoi(runs_env) : 30;
  constexpr long long kBudgetMs = 180000;
  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  std::string why;
  ASSERT_TRUE(lab.shape(2, 80, 10, why)) << why;
  add_host("srv", "1");
  add_host("mgr", "2");
  const fs::path outbox = lab.dir() / "outbox";
  fs::create_directories(outbox);
  for (int i = 0; i < runs; ++i) fs::create_hard_link(share / "big.bin", outbox / ("up" + std::to_string(i) + ".bin"));
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  std::vector<long long> down_ms, up_ms;
  for (int i = 0; i < runs; ++i) {
    const bool blackout = i % 3 == 2;
    std::vector<std::string> args = {kPeer,      "manage",       "--peer",    server.fingerprint,
                                     "--download", "docs/big.bin", "--digest", digest,
                                     "--upload",   (outbox / ("up" + std::to_string(i) + ".bin")).string(),
                                     "--upload-to", "docs/sub",    "--budget-ms", std::to_string(kBudgetMs)};
    auto c = common();
    args.insert(args.end(), c.begin(), c.end());
    auto p = lab.spawn("mgr", args);
    ASSERT_TRUE(p);
    Outcome o;
    while (auto line = p->read_line(60s)) {
      o.lines.push_back(*line);
      if (blackout && line->starts_with("connected ")) {
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(lab.blackout(2, true, why)) << why;
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(lab.blackout(2, false, why)) << why;
      }
      if (line->starts_with("read back ")) break;
    }
    while (auto line = p->read_line(700s)) o.lines.push_back(*line);
    auto status = p->wait_exit(10s);
    auto down = o.words("downloaded"), up = o.words("uploaded");
    // A transfer that did not end within its budget counts as the budget.
    EXPECT_TRUE(status && *status == 0 && down.size() == 2 && up.size() == 2) << o.all();
    down_ms.push_back(down.size() == 2 ? std::stoll(down[1]) : kBudgetMs);
    up_ms.push_back(up.size() == 2 ? std::stoll(up[1]) : kBudgetMs);
    std::printf("run %2d%s: download %lld ms, upload %lld ms\n", i, blackout ? " (blackout)" : "", down_ms.back(),
                up_ms.back());
    std::fflush(stdout);
  }
  for (auto* v : {&down_ms, &up_ms}) {
    auto sorted = *v;
    std::sort(sorted.begin(), sorted.end());
    const long long median = sorted[sorted.size() / 2], worst = sorted.back();
    std::printf("%s: median %lld ms, slowest %lld ms, fastest %lld ms\n", v == &down_ms ? "downloads" : "uploads", median,
                worst, sorted.front());
    EXPECT_LE(worst, 3 * median);
  }
}

// A measurement, not a check for every run (it takes minutes; run it with
// --gtest_also_run_disabled_tests): over the manager's router's wire, one
// connection downloads 16 MiB, uploads 16 MiB and reads the upload back,
// and a TCP copy of the same 16 MiB crosses the same wire from a public host
// under BBR and under cubic, in the same minutes. LINKRILL_LAB_BUSY busy
// threads load the machine meanwhile (8), LINKRILL_LOSSY_RUNS rounds (3).
struct WireCase {
  const char* name;
  int delay_ms;
  double loss_percent;
  double reorder_percent;
  int reorder_ms;
};
class LossyWire : public Topology, public ::testing::WithParamInterface<WireCase> {};

TEST_P(LossyWire, DISABLED_OursAgainstTcpOnTheSameWire) {
  namespace fs = std::filesystem;
  const WireCase w = GetParam();
  auto number = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
  };
  const int runs = number("LINKRILL_LOSSY_RUNS", 3);
  constexpr long long kBudgetMs = 120000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < number("LINKRILL_LAB_BUSY", 8); ++i)
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, busy};

  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  std::string why;
  ASSERT_TRUE(lab.shape(2, w.delay_ms, w.loss_percent, why, w.reorder_percent, w.reorder_ms)) << why;
  add_host("srv", "1");
  add_host("mgr", "2");
  const std::string pub = add_host("pub", "public");
  const std::string copy = std::string(LINKRILL_SOURCE_DIR) + "/tests/lab/tcp_copy.py";
  auto tcp = lab.spawn("pub", {"/usr/bin/python3", copy, "serve", "5001", std::to_string(kFileSize)});
  ASSERT_TRUE(tcp && tcp->wait_for("listening", 20s)) << lab.logs();
  const fs::path outbox = lab.dir() / "outbox";
  fs::create_directories(outbox);
  for (int i = 0; i < runs; ++i) fs::create_hard_link(share / "big.bin", outbox / ("up" + std::to_string(i) + ".bin"));
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);

  auto ms_of = [](const std::vector<std::string>& words, std::size_t at) {
    return words.size() > at ? std::stoll(words[at]) : kBudgetMs;
  };
  // A TCP copy's time for the whole file, from what it moved within the
  // budget (cubic on a lossy wire moves a fraction of it).
  auto tcp_copy = [&](const char* cc) {
    auto p = lab.spawn("mgr", {"/usr/bin/python3", copy, "fetch", pub, "5001", cc, "30"});
    auto got = p ? p->wait_for("fetched ", 60s) : std::nullopt;
    std::istringstream in(got.value_or(""));
    std::uint64_t bytes = 0;
    long long ms = 0;
    in >> bytes >> ms;
    EXPECT_GT(bytes, 0u) << cc;
    return bytes == 0 ? kBudgetMs : static_cast<long long>(static_cast<double>(ms) * kFileSize / bytes);
  };
  for (int i = 0; i < runs; ++i) {
    auto o = manage("mgr", server.fingerprint,
                    {"--download", "docs/big.bin", "--digest", digest, "--upload",
                     (outbox / ("up" + std::to_string(i) + ".bin")).string(), "--upload-to", "docs/sub",
                     "--budget-ms", std::to_string(kBudgetMs)});
    EXPECT_EQ(o.status, 0) << o.all();
    // A transfer that did not end counts as the budget.
    const long long down = ms_of(o.words("downloaded"), 1), up = ms_of(o.words("uploaded"), 1),
                    back = ms_of(o.words("read"), 3);
    const long long bbr = tcp_copy("bbr"), cubic = tcp_copy("cubic");
    std::printf(
        "%s, run %d: ours download %lld ms, upload %lld ms, read back %lld ms; TCP (16 MiB at its rate) bbr %lld ms, "
        "cubic %lld ms\n",
        w.name, i, down, up, back, bbr, cubic);
    std::fflush(stdout);
    if (w.loss_percent <= 5) {
      for (long long ours : {down, up, back}) EXPECT_LE(ours, bbr * 3 / 2) << w.name << " run " << i;
    } else {
      // The later transfers of a connection are no slower than its first.
      EXPECT_LE(up, down * 3 / 2) << w.name << " run " << i;
      EXPECT_LE(back, down * 3 / 2) << w.name << " run " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, LossyWire,
                         ::testing::Values(WireCase{"loss1", 80, 1, 0, 0}, WireCase{"loss3", 80, 3, 0, 0},
                                           WireCase{"loss5", 80, 5, 0, 0}, WireCase{"loss10", 80, 10, 0, 0},
                                           WireCase{"reorder5", 20, 0, 5, 10}),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

// The real file-server program as a service under the service manager,
// both inside a host behind a cone NAT, registered with the lab's
// rendezvous server; the lab's manager peer reaches its share, and so do
// the manager program's own commands: listing and a checked download.
TEST_F(Topology, TheRealServiceBehindAConeNat) {
  namespace fs = std::filesystem;
  namespace sm = linkrill::service_manager;
  add_router(1, Nat::Cone);
  add_router(2, Nat::Cone);
  add_host("srv", "1");
  add_host("mgr", "2");
  const fs::path program_data = lab.dir() / "programdata";
  const fs::path data = program_data / "VANTREL";
  fs::create_directories(data);
  // Shared under its folder's name, which the manager's round asks for.
  const fs::path docs = lab.dir() / "served" / "docs";
  fs::create_directories(docs.parent_path());
  fs::rename(share, docs);
  const nlohmann::json stun = {kLabStun1, kLabStun2};
  std::ofstream(data / "config.json")
      << nlohmann::json{{"rendezvous_servers", {kLabRendezvous}},
                        {"signaling_pins", {{kLabRendezvous, {lab.rendezvous_fingerprint()}}}},
                        {"require_signaling_pin", true},
                        {"stun_servers", stun},
                        {"prediction_stun_servers", stun},
                        {"mapping_confirmation_stun_servers", stun}}
             .dump();
  std::ofstream(data / "server-config.json") << nlohmann::json{{"shared_dirs", {docs.string()}}}.dump();

  const fs::path socket = lab.dir() / "sm.sock";
  ::setenv(sm::kSocketVariable, socket.c_str(), 1);
  auto daemon = lab.spawn("srv", {LINKRILL_SM_DAEMON, "--socket", socket.string(), "--state",
                                  (lab.dir() / "services.json").string(), "--env", "ProgramData=" + program_data.string()});
  ASSERT_TRUE(daemon);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    if (auto fd = sm::wire::connect_socket()) {
      ::close(*fd);
      up = true;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(up) << lab.logs();
  auto scm = sm::ScManager::connect(sm::access::kManagerAll);
  ASSERT_TRUE(scm);
  sm::ServiceConfig config;
  config.name = "VANTRELFileServer";
  config.display_name = "VANTREL 文件服务器";
  config.program = CORBEL_GUI;
  config.args = {"--service"};
  auto service = scm->create_service(config, sm::access::kServiceAll);
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE(service->start());

  std::optional<corbel_gui::status::ServiceStatusData> status;
  for (int i = 0; i < 3000; ++i) {
    status = corbel_gui::status::read_service_status(data);
    if (status && status->phase == "online") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status && status->phase == "online")
      << (status ? status->phase : "no status") << "\n" << run_output("cat " + (data / "service.log").string());
  auto o = connect("mgr", status->fingerprint);
  expect_round(o, "11.0.0.1");
  auto managed = manage("mgr", status->fingerprint, {"--list", "docs", "--download", "docs/big.bin", "--digest", digest});
  expect_managed(managed, "11.0.0.1");
  auto downloaded = managed.words("downloaded");
  ASSERT_EQ(downloaded.size(), 2u) << managed.all();
  EXPECT_EQ(downloaded[0], std::to_string(kFileSize));

  ASSERT_TRUE(service->control(sm::control::kStop));
  std::optional<sm::ServiceStatus> stopped;
  for (int i = 0; i < 2000; ++i) {
    if (auto q = service->query_status()) stopped = *q;
    if (stopped && stopped->state == sm::ServiceState::Stopped) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped && stopped->state == sm::ServiceState::Stopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  (void)service->delete_service();
}

// Two symmetric NATs leave no direct path: the attempt fails inside its
// budget with the race's failure, the programs end, and a round between two
// cone NATs of the same lab works right after.
TEST_F(Topology, BothSymmetricFailsCleanly) {
  add_router(1, Nat::Symmetric);
  add_router(2, Nat::Symmetric);
  add_router(3, Nat::Cone);
  add_router(4, Nat::Cone);
  add_host("srv", "1");
  add_host("mgr", "2");
  add_host("srv2", "3");
  add_host("mgr2", "4");
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  auto o = connect("mgr", server.fingerprint);
  EXPECT_EQ(o.status, 1) << o.all();
  auto failed = o.words("failed");
  ASSERT_GE(failed.size(), 2u) << o.all();
  EXPECT_LT(std::stoll(failed[0]), 30'000);
  EXPECT_NE(o.all().find("个候选拨号失败"), std::string::npos) << o.all();
  EXPECT_TRUE(server.process->running()) << server_log("srv");

  auto second = serve("srv2");
  ASSERT_EQ(second.fingerprint.size(), 64u);
  expect_round(connect("mgr2", second.fingerprint), "11.0.0.3");
}

// The rendezvous server goes away under a serving peer: the server ends
// without a leak, and the peer says what it lost and ends clean too; a peer
// that cannot reach the rendezvous server at all ends clean as well.
TEST_F(Topology, LosingTheRendezvousServerIsSaidAndEveryProgramEndsClean) {
  add_router(1, Nat::Cone);
  add_host("srv", "1");
  add_host("late", "1");
  auto server = serve("srv");
  ASSERT_EQ(server.fingerprint.size(), 64u);
  // The listener subscribes right after "ready"; its dispatcher is running soon after.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(lab.stop_rendezvous(10s));
  const std::string rendezvous_log = run_output("cat " + lab.dir().string() + "/rendezvous.log");
  EXPECT_EQ(rendezvous_log.find("LeakSanitizer"), std::string::npos) << rendezvous_log;

  auto line = server.process->wait_for("failed ", 30s);
  ASSERT_TRUE(line) << server.process->seen() << server_log("srv");
  EXPECT_TRUE(line->starts_with(std::string("lost the rendezvous server ") + kLabRendezvous)) << *line;
  EXPECT_EQ(server.process->wait_exit(20s), 1);
  EXPECT_EQ(server_log("srv").find("LeakSanitizer"), std::string::npos) << server_log("srv");

  std::vector<std::string> args = {kPeer, "serve", "--share", "docs=" + share.string()};
  auto c = common();
  args.insert(args.end(), c.begin(), c.end());
  auto late = lab.spawn("late", args);
  ASSERT_TRUE(late);
  auto failed = late->wait_for("failed ", 60s);
  ASSERT_TRUE(failed) << late->seen();
  EXPECT_TRUE(failed->starts_with("rendezvous link")) << *failed;
  EXPECT_EQ(late->wait_exit(20s), 1);
  const std::string late_log = run_output("cat " + lab.dir().string() + "/late.*.log");
  EXPECT_EQ(late_log.find("LeakSanitizer"), std::string::npos) << late_log;
}

}  // namespace
}  // namespace linkrill::testing
