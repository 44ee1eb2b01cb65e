/*
 * Tests parsing of the server list, its warnings and the cache, using real files in a temporary
 * folder. The fixture redirects the log into a ring buffer, so a test can count and read the
 * warnings a call produced. The cache outlives a single test, and a folder of its own for each
 * test keeps entries from matching across them. Cache tests set last-write times by hand instead
 * of waiting for the clock to move.
 */
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>

#include <gtest/gtest.h>

#include "net/common/log.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::stun {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;

SocketAddr server_addr(const char* ip, std::uint16_t port) { return SocketAddr(make_address(ip), port); }

class ServerListTest : public ::testing::Test {
 protected:
  // Holds the last 64 lines, far more than a case here produces, so no warning is pushed out
  // before it is counted.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  fs::path dir;

  void SetUp() override {
    log::set_log_sinks({sink});
    // Process id and test name together make the folder unique among parallel runs and among
    // tests.
    dir = fs::temp_directory_path() / ("stun-list-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The sinks are global, so they are cleared to keep later tests from logging into this one's
    // buffer.
    log::set_log_sinks({});
    fs::remove_all(dir);
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& line : sink->last_formatted()) {
      // Counts only lines of this logger, as other modules may write to the same sinks.
      if (line.find("linkrill::stun") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void write(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the contents are on file before
    // a caller reads or sets the last-write time.
    std::ofstream(dir / kServerListFile, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(ServerListTest, FileFormsAndRefusals) {
  const std::string bom = "\xEF\xBB\xBF";
  // `warnings` is the exact number expected, and `warning_part` is looked for in the first one
  // only. The row with scope ids expects three, one for each entry whose scope is not a number,
  // while "%2" is accepted as scope 2.
  struct Case {
    const char* what;
    std::string text;
    std::vector<SocketAddr> expect;
    std::size_t warnings;
    const char* warning_part;
  } cases[] = {
      {"numeric, a name, bracketed IPv6",
       R"({"servers": ["192.0.2.1:3478", "stun.example.com:3478", "[2001:db8::1]:3478"]})",
       {server_addr("192.0.2.1", 3478), server_addr("2001:db8::1", 3478)},
       1,
       "STUN 服务器地址格式非法（跳过）: stun.example.com:3478（应为 IP:端口，IPv6 加方括号）"},
      {"two byte order marks", bom + bom + R"({"servers": ["192.0.2.1:1"]})", {server_addr("192.0.2.1", 1)}, 0, ""},
      {"positional form", R"([["192.0.2.1:1", "192.0.2.1:1"]])", {server_addr("192.0.2.1", 1), server_addr("192.0.2.1", 1)}, 0, ""},
      {"other keys ignored", R"({"note": {"a": 1, "a": 2}, "servers": []})", {}, 0, ""},
      {"text after the object", R"({"servers": []} x)", {}, 1, "stun-servers.json 解析失败（忽略）: "},
      {"servers twice", R"({"servers": [], "servers": ["192.0.2.1:1"]})", {}, 1, "解析失败"},
      {"servers missing", R"({"list": []})", {}, 1, "（格式应为 {\"servers\": [\"IP:端口\", ...]}）"},
      {"not strings", R"({"servers": [3478]})", {}, 1, "解析失败"},
      {"positional with two elements", R"([[], []])", {}, 1, "解析失败"},
      {"empty text", "", {}, 1, "解析失败"},
      {"scope ids: numeric only",
       R"({"servers": ["[fe80::1%lo]:1", "[fe80::1%nosuchif]:1", "[::1%]:1", "[fe80::1%2]:1"]})",
       {SocketAddr(asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), 2), 1)},
       3,
       "[fe80::1%lo]:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new buffer for each row, as the count would otherwise include the warnings of earlier
    // rows.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log::set_log_sinks({sink});
    EXPECT_EQ(load_stun_servers(c.text), c.expect);
    auto w = warnings();
    // Must stop the test on a mismatch, because w[0] is read next.
    ASSERT_EQ(w.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_NE(w[0].find(c.warning_part), std::string::npos) << w[0];
    }
  }
}

TEST_F(ServerListTest, CacheFollowsLastWriteTime) {
  EXPECT_TRUE(default_stun_servers(dir).empty());  // no file: empty, silent
  EXPECT_TRUE(warnings().empty());

  write(R"({"servers": ["192.0.2.1:1"]})");
  // Kept as the reference point: every later time in this test is set relative to it.
  auto t0 = fs::last_write_time(dir / kServerListFile);
  EXPECT_EQ(default_stun_servers(dir), std::vector<SocketAddr>{server_addr("192.0.2.1", 1)});

  // New contents, same last-write time: the cached list stays.
  write(R"({"servers": ["192.0.2.2:2"]})");
  // Writing moved the time forward, so it is put back to make the change invisible to the cache.
  fs::last_write_time(dir / kServerListFile, t0);
  EXPECT_EQ(default_stun_servers(dir), std::vector<SocketAddr>{server_addr("192.0.2.1", 1)});

  // One second is enough, since the cache compares for equality and not for age.
  fs::last_write_time(dir / kServerListFile, t0 + std::chrono::seconds(1));
  EXPECT_EQ(default_stun_servers(dir), std::vector<SocketAddr>{server_addr("192.0.2.2", 2)});

  // A vanished file reads as empty without touching the entry.
  fs::remove(dir / kServerListFile);
  EXPECT_TRUE(default_stun_servers(dir).empty());
  write(R"({"servers": ["192.0.2.3:3"]})");
  fs::last_write_time(dir / kServerListFile, t0 + std::chrono::seconds(1));
  EXPECT_EQ(default_stun_servers(dir), std::vector<SocketAddr>{server_addr("192.0.2.2", 2)});

  // A broken file is cached as empty until it changes.
  write("{");
  fs::last_write_time(dir / kServerListFile, t0 + std::chrono::seconds(2));
  EXPECT_TRUE(default_stun_servers(dir).empty());
  // The first warning of the whole test: the missing file and the good reloads logged nothing.
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(default_stun_servers(dir).empty());
  EXPECT_EQ(warnings().size(), 1u);  // not parsed again
}

TEST_F(ServerListTest, UnreadableFileWarnsAndGivesEmpty) {
  fs::create_directory(dir / kServerListFile);  // metadata reads, contents do not
  // Calls the reader directly, past the cache. Opening a directory for reading succeeds on Linux
  // and the read then fails, so this takes the error path after open().
  EXPECT_TRUE(read_stun_list_file(dir / kServerListFile).empty());
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("读取 STUN 服务器列表 " + (dir / kServerListFile).string() + " 失败（忽略）: "),
            std::string::npos)
      << w[0];
  // The running test program has no list beside it.
  EXPECT_TRUE(default_stun_servers().empty());
}

}  // namespace
}  // namespace linkrill::stun
