/*
 * Tests the configuration code from single texts up to files on disk. Tables cover address and
 * host:port forms and the type rules of the raw reader; the next tests feed whole JSON texts to
 * the loader and compare lists, pins and logged warnings. A fixture with a private folder tree
 * then exercises the fallback and the cache. The tests share state of the process, namely the log
 * sinks, the cache slot and the ProgramData variable, so they aren't independent of each other if
 * run at the same time in one process.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/common/log.hpp"
#include "net/common/paths.hpp"
#include "net/config/config.hpp"

namespace fs = std::filesystem;

namespace linkrill::config {
namespace {

// A text that doesn't parse marks the test as failed but lets it go on with a default address.
SocketAddr addr(const char* text) {
  auto a = parse_socket_addr(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddr());
}

// Collects what the module logs.
class Logs {
 public:
  Logs() {
    // The sink writes into out_ by reference, so this object must outlive its use as a sink.
    log::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)});
    log::get("linkrill::config")->set_level(spdlog::level::trace);
  }
  // Runs before the members are destroyed, so the sinks are replaced while out_ still exists.
  ~Logs() { log::set_log_sinks({}); }
  std::string text() {
    // Flushed first, so that the text holds what was logged just before the call.
    log::get("linkrill::config")->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

// An accepted text is also formatted back, which shows the normal form: "[2001:DB8:0:0::1]:3478"
// comes out in lower case with its zeros compressed. The row with a leading blank is refused
// because trimming is the caller's task.
TEST(SocketAddrText, ParseAndFormatTable) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478"},
      {"[2001:DB8:0:0::1]:3478", "[2001:db8::1]:3478"},
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.01:1", nullptr},
      {"192.0.2:1", nullptr},
      {"192.0.2.1:+1", nullptr},
      {"192.0.2.1", nullptr},
      {"2001:db8::1:80", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"host:80", nullptr},
      {" 192.0.2.1:1", nullptr},
      {"192.0.2.1:", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_addr(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(socket_addr_text(*a), c.formatted);
    }
  }
}

// Shows how loose the check is as well as what it refuses. "1.2.3.4.5:80" passes as a name with
// digit labels, and "[x:y]:80" because a colon inside brackets is enough. A label may have 63
// characters but not 64.
TEST(HostPort, Table) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"stun.example.com:3478", true},
      {"a:1", true},
      {"a:+1", true},
      {"a:065535", true},
      {"1.2.3.4.5:80", true},
      {"[fe80::1]:80", true},
      {"[x:y]:80", true},
      {"xn--bcher-kva.example:443", true},
      {std::string(63, 'a') + ".b:1", true},
      {"host", false},
      {"host:", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:++1", false},
      {"host:1a", false},
      {":80", false},
      {"[]:80", false},
      {"[abc]:80", false},
      {"-a.b:1", false},
      {"a-.b:1", false},
      {"a..b:1", false},
      {"a_b:1", false},
      {" a:1", false},
      {std::string(64, 'a') + ".b:1", false},
      {std::string(254, 'a') + ":1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_port(c.text), c.expected) << c.text;
}

TEST(RawConfig, TypeDuplicateAndNullTable) {
  // The brackets balance, so the row that uses them can fail only on its depth, even though the
  // field that holds them is unknown and would otherwise be ignored.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The rows in array form fill the fields by position: eleven values fit, and a twelfth is
  // refused. Null is accepted for the two lenient sections and the cluster id, but not for the
  // strings and lists tried here.
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {R"({"unknown": {"anything": [1, 2]}})", true},
      {R"({"expected_cluster_id": null, "port_mapping": null, "https_signaling_servers": null})", true},
      {R"({"port_mapping": 5, "https_signaling_servers": "x"})", true},  // carried, not fatal
      {R"({"signaling_pins": {"a:1": ["x"], "a:1": ["y"]}})", true},
      {R"(["a:1", ["b:2"], [], [], [], {}, false, null, [], null, null])", true},
      {R"({"stun_servers": 5})", false},
      {R"({"stun_servers": ["1.2.3.4:5", 6]})", false},
      {R"({"require_signaling_pin": "true"})", false},
      {R"({"stun_servers": [], "stun_servers": []})", false},
      {R"({"rendezvous": null})", false},
      {R"({"rendezvous_servers": "1.2.3.4:5"})", false},
      {R"({"signaling_pins": {"a:1": "x"}})", false},
      {R"({"signaling_pins": []})", false},
      {R"({"expected_cluster_id": 5})", false},
      {R"({"update_servers": null})", false},
      {R"(["a", [], [], [], [], {}, false, null, [], null, null, 12])", false},
      {R"({} {})", false},
      {R"({}x)", false},
      {R"("text")", false},
      {"", false},
      {R"({"unknown": )" + deep + "}", false},
  };
  for (const auto& c : cases) {
    auto r = read_raw_config(c.text);
    // On a mismatch the output shows the text and, if it was refused, the reader's message.
    EXPECT_EQ(r.has_value(), c.readable) << c.text << (r ? "" : " -> " + r.error().message());
  }
  // Inside the pin map a repeated key keeps its last list, whereas a repeated top-level field, as
  // in the stun_servers row, is refused.
  auto pins = read_raw_config(R"({"signaling_pins": {"a:1": ["x"], "a:1": ["y"]}})");
  EXPECT_EQ(pins->signaling_pins.at("a:1"), std::vector<std::string>{"y"});
}

TEST(LibraryConfig, UnreadableTextIsTheEmptyConfigurationWithAWarning) {
  Logs logs;
  // The rendezvous entry is fine by itself, so the comparison with an empty record proves that one
  // bad field discards everything.
  NetworkConfig c = load_library_config(R"({"stun_servers": 5, "rendezvous_servers": ["192.0.2.1:1"]})");
  EXPECT_EQ(c, NetworkConfig{});
  EXPECT_NE(logs.text().find("config.json 解析失败（忽略）: invalid type"), std::string::npos) << logs.text();
  // The format string doubles its braces, and this checks that they come out single.
  EXPECT_NE(logs.text().find(R"(（格式应为 {"rendezvous_servers": ["ip:port", ...], "stun_servers": ["IP:端口", ...]}）)"),
            std::string::npos);
}

TEST(LibraryConfig, ByteOrderMarksAreSkipped) {
  // Two marks in a row, so skipping just the first would leave a text that doesn't parse.
  NetworkConfig c = load_library_config("\xEF\xBB\xBF\xEF\xBB\xBF{\"rendezvous\": \"192.0.2.1:7000\"}");
  EXPECT_EQ(c.rendezvous_addrs, std::vector<SocketAddr>{addr("192.0.2.1:7000")});
}

TEST(LibraryConfig, RendezvousEntries) {
  Logs logs;
  NetworkConfig c = load_library_config(R"({
    "rendezvous_servers": ["hostname-a:443", " [::1]:7000 ", "192.0.2.7:7000", "HOSTNAME-A:443", "192.0.2.7:7000",
                           "", "   ", "not a server", "192.0.2.8:0"],
    "rendezvous": "  Rendezvous-B:9000 "})");
  EXPECT_EQ(c.rendezvous_addrs, (std::vector<SocketAddr>{addr("[::1]:7000"), addr("192.0.2.7:7000"), addr("192.0.2.8:0")}));
  EXPECT_EQ(c.rendezvous_hosts, (std::vector<std::string>{"hostname-a:443", "Rendezvous-B:9000"}));
  // The joined list puts the addresses first, though a host name opened the JSON list.
  EXPECT_EQ(signaling_server_strings(c), (std::vector<std::string>{"[::1]:7000", "192.0.2.7:7000", "192.0.2.8:0",
                                                                  "hostname-a:443", "Rendezvous-B:9000"}));
  EXPECT_NE(logs.text().find("config.json 信令地址非法（跳过）: not a server"), std::string::npos);
  EXPECT_TRUE(c.has_rendezvous_servers());
}

TEST(LibraryConfig, StunEntriesAreCappedAndDeduplicated) {
  Logs logs;
  // Six entries, of which one address and one host survive: port 0 is dropped, the capitals and
  // the padded copy are repeats, and "bad entry" is refused.
  std::string list = R"("192.0.2.1:0", "stunhost:3478", "STUNHOST:3478", "192.0.2.2:3478", " 192.0.2.2:3478 ", "bad entry")";
  for (int i = 10; i < 20; ++i) list += ", \"192.0.2." + std::to_string(i) + ":3478\"";  // 16 entries so far
  // Places 17 to 20, past the cap: none of them may show up, although each is well formed.
  list += R"(, "192.0.2.99:3478", "late:1", "192.0.2.98:3478", "x:2")";
  NetworkConfig c = load_library_config(R"({"stun_servers": [)" + list + "]}");
  // One address from the first six entries plus the ten generated ones.
  ASSERT_EQ(c.stun_addrs.size(), 11u);
  EXPECT_EQ(c.stun_addrs[0], addr("192.0.2.2:3478"));
  EXPECT_EQ(c.stun_addrs[10], addr("192.0.2.19:3478"));
  EXPECT_EQ(c.stun_hosts, std::vector<std::string>{"stunhost:3478"});
  EXPECT_NE(logs.text().find("config.json STUN 地址非法（跳过）: bad entry"), std::string::npos);
  EXPECT_EQ(logs.text().find("192.0.2.1:0"), std::string::npos);  // dropped silently
}

TEST(LibraryConfig, PredictionAndConfirmationServers) {
  Logs logs;
  // In the prediction list the last six of the first eight entries fail: two unspecified
  // addresses, two multicast ones, one with port 0 and one host name. The ninth would be usable
  // but lies past the cap.
  NetworkConfig c = load_library_config(R"({
    "prediction_stun_servers": ["198.51.100.1:3478", "198.51.100.1:3478", "0.0.0.0:3478", "[::]:3478",
                                "224.0.0.1:3478", "[ff02::1]:3478", "198.51.100.2:0", "name:3478", "198.51.100.3:3478"],
    "mapping_confirmation_stun_servers": ["[fd00::1]:3478", "192.168.1.1:3478", " 192.168.1.1:3478", "8.8.8.8:3478",
                                          "169.254.0.1:3478", "192.168.1.1:0", "[::ffff:192.168.1.1]:3478",
                                          "127.0.0.1:3478", "10.0.0.1:3478"]})");
  // Only the first 8 are looked at; duplicates stay.
  EXPECT_EQ(c.prediction_stun_addrs, (std::vector<SocketAddr>{addr("198.51.100.1:3478"), addr("198.51.100.1:3478")}));
  EXPECT_EQ(c.mapping_confirmation_stun_addrs,
            (std::vector<SocketAddr>{addr("[fd00::1]:3478"), addr("192.168.1.1:3478"), addr("127.0.0.1:3478")}));
  const std::string warn = "mapping confirmation STUN target rejected (requires explicit private/loopback numeric IP:port): ";
  // An IPv4 address mapped into IPv6 is refused too, even when the address inside it is private.
  for (const char* refused : {"8.8.8.8:3478", "169.254.0.1:3478", "192.168.1.1:0", "[::ffff:192.168.1.1]:3478"})
    EXPECT_NE(logs.text().find(warn + refused), std::string::npos) << refused;
  EXPECT_EQ(logs.text().find("10.0.0.1"), std::string::npos);  // ninth entry never looked at
}

TEST(LibraryConfig, OtherSectionsTakenOver) {
  NetworkConfig c = load_library_config(R"({
    "update_servers": [" https://u.example/m.json ", "", "  ", "b"],
    "require_signaling_pin": true, "expected_cluster_id": "c1",
    "port_mapping": {"enabled": false}, "https_signaling_servers": [{"address": "127.0.0.1:1"}]})");
  // Entries are trimmed and blank ones dropped, but their form isn't checked: "b" is kept as it
  // stands.
  EXPECT_EQ(c.update_servers, (std::vector<std::string>{"https://u.example/m.json", "b"}));
  EXPECT_TRUE(c.require_signaling_pin);
  EXPECT_EQ(c.expected_cluster_id, "c1");
  ASSERT_TRUE(c.port_mapping);
  // A section that says just "enabled": false equals a default record, yet the optional is set, so
  // it differs from an absent section.
  EXPECT_EQ(*c.port_mapping, PortMappingConfig{});
  ASSERT_EQ(c.https_signaling_servers.size(), 1u);
  EXPECT_EQ(c.https_signaling_servers[0].address, "127.0.0.1:1");

  // The unknown key "x" makes the section unreadable. It is then carried as enabled with an error,
  // although the text says false.
  NetworkConfig bad = load_library_config(R"({"port_mapping": {"enabled": false, "x": 1}})");
  ASSERT_TRUE(bad.port_mapping);
  EXPECT_TRUE(bad.port_mapping->enabled);
  EXPECT_TRUE(bad.port_mapping->configuration_error);
}

TEST(SignalingPins, NormalisationAndLookupTable) {
  // The second pin is in upper case, so finding it later proves that pins are lowered.
  const std::string a(64, 'a'), b(64, 'B'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  // Each key tests one rule: padding and capitals around a good host, a host whose pins are all
  // malformed, a key that is no host, a bracketed address, and two keys that differ only in case.
  NetworkConfig cfg = load_library_config(R"({"signaling_pins": {
      " Rendezvous-A:443 ": [")" + a + R"(", " )" + b + R"( ", "short", ")" + c + R"(", ")" + d + R"(", ")" + e + R"("],
      "broken:443": ["zz", "123"],
      "not a host": [")" + a + R"("],
      "[::1]:7000": [")" + c + R"("],
      "z:1": [")" + a + R"("], "Z:1": [")" + d + R"("]}})");
  // Byte order of keys as written: "Z:1" sorts before "z:1", so the later "z:1" wins.
  EXPECT_EQ(cfg.signaling_pins.at("z:1"), std::vector<std::string>{a});
  EXPECT_EQ(cfg.signaling_pins.count("not a host"), 0u);

  // Shortens a look-up to one string: the error message, "none" when no pins are set, or the first
  // letter of each pin in order.
  auto pins = [&](const NetworkConfig& conf, std::string_view host) -> std::string {
    auto r = trusted_signaling_pins(conf, host);
    if (!r) return r.error().message();
    if (!*r) return "none";
    std::string out;
    for (const auto& p : **r) out += p.substr(0, 1);
    return out;
  };
  // Only the first four pins are looked at: "short" is dropped and the fifth, e, never seen.
  EXPECT_EQ(pins(cfg, "rendezvous-a:443"), "abc");
  EXPECT_EQ(pins(cfg, " RENDEZVOUS-A:443"), "abc");
  // All pins of this host were dropped, and that must be an error, not "none".
  EXPECT_EQ(pins(cfg, "broken:443"), "信令可信指纹配置无效: broken:443");
  EXPECT_EQ(pins(cfg, "[::1]:7000"), "c");
  EXPECT_EQ(pins(cfg, "other:1"), "none");
  // Changes just the answer for a server without an entry; the pinned one gives the same result as
  // before.
  cfg.require_signaling_pin = true;
  // The message repeats the host as the caller wrote it, capitals included.
  EXPECT_EQ(pins(cfg, "Other:1"), "缺少信令可信指纹: Other:1");
  EXPECT_EQ(pins(cfg, "rendezvous-a:443"), "abc");
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique, so test processes running side by side
    // don't share files.
    root_ = fs::temp_directory_path() /
            ("linkrill-config-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(program_dir());
    // Creates the folders but no config.json, so each test starts with both files missing.
    fs::create_directories(data_dir() / "VANTREL");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path program_dir() const { return root_ / "bin"; }
  fs::path data_dir() const { return root_ / "ProgramData"; }
  fs::path data_file() const { return data_dir() / "VANTREL" / "config.json"; }
  fs::path program_file() const { return program_dir() / "config.json"; }
  // The stream is a temporary and closes at the end of the statement, so the file is complete when
  // write returns.
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path root_;
};

TEST_F(ConfigFiles, FallbackTable) {
  // Has targets and an update server but no rendezvous server, so the look-up must go on to the
  // data folder. "u1" later shows which file was used.
  const char* https_only = R"({"https_signaling_servers": [{"address": "127.0.0.1:1"}], "update_servers": ["u1"]})";
  const char* quic_a = R"({"rendezvous_servers": ["192.0.2.1:7000"]})";
  const char* quic_b = R"({"rendezvous_servers": ["data-host:7000"]})";
  struct Case {
    const char* name;
    const char* program;  // nullptr: no file
    const char* data;
    bool with_program_data;
    std::vector<std::string> servers;
    std::vector<std::string> updates;
    bool warned;
  } cases[] = {
      {"no files", nullptr, nullptr, true, {}, {}, false},
      {"program folder has servers", quic_a, quic_b, true, {"192.0.2.1:7000"}, {}, false},
      {"program folder without servers", "{}", quic_b, true, {"data-host:7000"}, {}, false},
      {"program folder file missing", nullptr, quic_b, true, {"data-host:7000"}, {}, false},
      {"HTTPS targets do not count; data file taken whole", https_only, quic_b, true, {"data-host:7000"}, {}, false},
      {"neither has servers", https_only, "{}", true, {}, {"u1"}, false},
      {"data file unreadable", https_only, "{", true, {}, {"u1"}, true},
      {"ProgramData unset", nullptr, quic_b, false, {}, {}, false},
      {"ProgramData unset, program file without servers", https_only, quic_b, false, {}, {"u1"}, false},
  };
  for (const auto& c : cases) {
    // Both files go first, so nothing from the previous row remains where this one expects no
    // file.
    fs::remove(program_file());
    fs::remove(data_file());
    if (c.program) write(program_file(), c.program);
    if (c.data) write(data_file(), c.data);
    // Created anew for each row, so its text holds only the warnings of this row.
    Logs logs;
    ConfigLocations where{program_dir(), c.with_program_data ? std::optional<fs::path>(data_dir()) : std::nullopt};
    NetworkConfig got = load_config_with_fallback(where);
    EXPECT_EQ(signaling_server_strings(got), c.servers) << c.name;
    EXPECT_EQ(got.update_servers, c.updates) << c.name;
    EXPECT_EQ(!logs.text().empty(), c.warned) << c.name << ": " << logs.text();
    // The program file had an HTTPS target. Its absence here shows that the data file replaced the
    // whole record and wasn't merged into it.
    if (std::string(c.name).starts_with("HTTPS")) {
      EXPECT_TRUE(got.https_signaling_servers.empty());
    }
  }
  // No program folder known: the empty configuration, no fallback tried.
  write(data_file(), quic_b);
  // The data file does name a server, so an empty result proves that it wasn't consulted.
  EXPECT_EQ(load_config_with_fallback({std::nullopt, data_dir()}), NetworkConfig{});
  // A data path that is not a regular file is not loaded.
  fs::remove(data_file());
  // A directory under the file's name exists but isn't a regular file, which is what the look-up
  // tests for.
  fs::create_directory(data_file());
  EXPECT_TRUE(load_config_with_fallback({program_dir(), data_dir()}).rendezvous_hosts.empty());
}

// The data folder has a default when ProgramData is unset, and the look-up
// searches the same folder then: an installed service finds its servers.
TEST(ConfigLocations, TheDataFolderDefaultCountsWhenProgramDataIsUnset) {
  const char* old = std::getenv("ProgramData");
  // Copied into a string, because the pointer from getenv may no longer be valid once the
  // environment changes.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("ProgramData");
  // Read while the variable is unset, so the value can only be the default folder.
  auto where = ConfigLocations::from_process();
  EXPECT_EQ(where.program_data, std::optional<fs::path>("/var/lib"));
  ::setenv("ProgramData", "/srv/data", 1);
  EXPECT_EQ(ConfigLocations::from_process().program_data, std::optional<fs::path>("/srv/data"));
  if (saved) ::setenv("ProgramData", saved->c_str(), 1);
}

TEST_F(ConfigFiles, UnreadableFilesWarnAndGiveTheEmptyConfiguration) {
  Logs logs;
  // The byte FF can't occur in UTF-8, so the file is refused while being read, before any JSON is
  // parsed.
  write(program_file(), "{\"rendezvous\": \"h\xff:1\"}");
  EXPECT_EQ(read_config_file(program_file()), NetworkConfig{});
  EXPECT_NE(logs.text().find("读取配置 " + program_file().string() + " 失败（忽略）"), std::string::npos);
  fs::remove(program_file());
  // A directory can be opened for reading, but reading from it fails, which covers the error path
  // after a successful open.
  fs::create_directory(program_file());
  EXPECT_EQ(read_config_file(program_file()), NetworkConfig{});
}

TEST_F(ConfigFiles, CacheParsesOncePerPathAndWriteTime) {
  const fs::path p = program_file();
  const fs::path other = data_file();
  write(other, R"({"rendezvous": "other:1"})");
  write(p, R"({"rendezvous": "first:1"})");
  // Kept so that later writes can be given a chosen time; relying on the clock could leave two
  // writes with equal times.
  const auto t0 = fs::last_write_time(p);
  EXPECT_EQ(load_config_cached(p).rendezvous_hosts, std::vector<std::string>{"first:1"});

  // Same path and write time: the cached record, whatever the file now says.
  write(p, R"({"rendezvous": "second:1"})");
  // Puts the old time back after the write, so path and time both match the slot although the
  // content differs.
  fs::last_write_time(p, t0);
  EXPECT_EQ(load_config_cached(p).rendezvous_hosts, std::vector<std::string>{"first:1"});

  // A new write time reads the file again.
  fs::last_write_time(p, t0 + std::chrono::seconds(5));
  EXPECT_EQ(load_config_cached(p).rendezvous_hosts, std::vector<std::string>{"second:1"});

  // One slot: loading another file replaces it, so the first is read again.
  EXPECT_EQ(load_config_cached(other).rendezvous_hosts, std::vector<std::string>{"other:1"});
  write(p, R"({"rendezvous": "third:1"})");
  // The same time as at the last load of this file, so only the change of path in the slot can
  // cause the new read.
  fs::last_write_time(p, t0 + std::chrono::seconds(5));
  EXPECT_EQ(load_config_cached(p).rendezvous_hosts, std::vector<std::string>{"third:1"});

  // A missing file is the empty configuration and leaves the slot alone.
  EXPECT_EQ(load_config_cached(root_ / "missing.json"), NetworkConfig{});
  write(p, R"({"rendezvous": "fourth:1"})");
  // With the time unchanged, still getting "third" proves that the slot survived the failed
  // look-up; an emptied slot would give "fourth".
  fs::last_write_time(p, t0 + std::chrono::seconds(5));
  EXPECT_EQ(load_config_cached(p).rendezvous_hosts, std::vector<std::string>{"third:1"});
  // The copy handed out is private.
  NetworkConfig mine = load_config_cached(p);
  // Clears the caller's copy; if it shared storage with the slot, the next load would come back
  // empty.
  mine.rendezvous_hosts.clear();
  EXPECT_EQ(load_config_cached(p).rendezvous_hosts, std::vector<std::string>{"third:1"});
}

}  // namespace
}  // namespace linkrill::config

namespace linkrill::config {
namespace {

// The default list is read from a file beside the running test program, so the test writes one
// there and removes it at the end.
TEST(LibraryConfig, NoStunServerTakesTheDefaultList) {
  const fs::path list = linkrill::program_dir().value() / "stun-servers.json";
  // Closed at the end of the statement, so the list is on disk before the loader looks for it.
  std::ofstream(list) << R"({"servers": ["198.51.100.7:3478"]})";
  EXPECT_EQ(load_library_config("{}").stun_addrs, std::vector<SocketAddr>{addr("198.51.100.7:3478")});
  // One usable host name is enough to keep the defaults out, though the address list is empty.
  EXPECT_TRUE(load_library_config(R"({"stun_servers": ["stun.example:3478"]})").stun_addrs.empty());
  fs::remove(list);
}

}  // namespace
}  // namespace linkrill::config
