// Tests only: a release server on loopback made of real components. A test
// CA and a server certificate for 127.0.0.1 made with openssl, files served
// by `openssl s_server -HTTP` (each file holds its whole HTTP answer, so
// answers with and without a length are both possible), a small Python TLS
// server for the answers s_server cannot give, and minisign keys and
// signatures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "net/common/test_command.hpp"
#include "platform/process.hpp"
#include "platform/updater/updater.hpp"

namespace linkrill::updater_testing {

namespace fs = std::filesystem;
using linkrill::testing::run_command;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// What follows `marker` on its line in a log file that a child writes,
// within half a minute (a loaded machine starts python slowly).
inline std::string wait_for_line(const fs::path& log, std::string_view marker) {
  for (int i = 0; i < 600; ++i) {
    auto got = read_file(log);
    auto at = got.find(marker);
    if (at != std::string::npos) {
      auto nl = got.find('\n', at);
      if (nl != std::string::npos) return got.substr(at + marker.size(), nl - at - marker.size());
    }
    ::usleep(50000);
  }
  return {};
}

class ReleaseServer {
 public:
  // Everything lives under a fresh temporary folder.
  ReleaseServer() {
    dir_ = fs::temp_directory_path() / ("linkrill-upd-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(dir_ / "www");
    auto d = dir_.string();
    run_ok("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
           "/ca.pem -subj /CN=linkrill-test-ca -days 2");
    run_ok("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/server.key -out " + d +
           "/server.csr -subj /CN=127.0.0.1");
    write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    run_ok("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
           d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    run_ok("minisign -G -W -p " + d + "/good.pub -s " + d + "/good.key");
    run_ok("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key");

    // Their output goes to files: a pipe nobody reads would stall them.
    platform::SpawnRequest s;
    s.program = "/bin/sh";
    s.args = {"-c", "cd " + d + "/www && exec openssl s_server -HTTP -accept 127.0.0.1:0 -cert ../server.pem -key "
                    "../server.key >../s_server.log 2>&1"};
    s_server_.emplace(std::move(platform::Child::spawn(s).value()));
    port_ = wait_for_line(dir_ / "s_server.log", "ACCEPT 127.0.0.1:");

    platform::SpawnRequest p;
    p.program = "/bin/sh";
    p.args = {"-c", std::string("p=/usr/bin/python3; [ -x $p ] || p=python3; exec $p ") + UPDATER_TEST_SERVER + " " + d + "/server.pem " + d +
                        "/server.key >" + d + "/python.log 2>&1"};
    python_.emplace(std::move(platform::Child::spawn(p).value()));
    python_port_ = wait_for_line(dir_ / "python.log", "");
  }

  ~ReleaseServer() {
    for (auto* c : {&s_server_, &python_})
      if (*c) {
        (void)(*c)->kill();
        (void)(*c)->wait();
      }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ready() const { return !port_.empty() && !python_port_.empty(); }
  const fs::path& dir() const { return dir_; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  std::string url(std::string_view name) const { return "https://127.0.0.1:" + port_ + "/" + std::string(name); }
  std::string python_url(std::string_view path) const { return "https://127.0.0.1:" + python_port_ + std::string(path); }

  // The public key setting: Base64 of the key file, without padding unless asked.
  std::string public_key(std::string_view which = "good", bool padded = false) const {
    auto b = base64(read_file(dir_ / (std::string(which) + ".pub")));
    if (!padded)
      while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  }

  // Serves `body` as `name`, announcing `length` (the body's own length by
  // default; nullopt: no length, the end of the connection ends the body).
  void serve(std::string_view name, std::string_view body, std::optional<size_t> length = SIZE_MAX,
             std::string_view status = "200 OK") const {
    std::string head = "HTTP/1.0 " + std::string(status) + "\r\nContent-Type: application/octet-stream\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length == SIZE_MAX ? body.size() : *length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    write_file(dir_ / "www" / std::string(name), head + std::string(body));
  }

  // What the tests' releases are signed as unless a test says otherwise.
  static std::string claim(std::string_view version = "3.1.0", std::string_view program = "corbel_gui",
                           std::string_view platform = platform::updater::kPlatformKey) {
    return platform::updater::release_claim_text({std::string(program), std::string(platform), std::string(version)});
  }

  // The manifest's `signature` for `bytes`: Base64 of the signature file.
  std::string sign(std::string_view bytes, std::string_view key = "good", std::string_view trusted = claim()) const {
    auto file = dir_ / "to-sign";
    write_file(file, bytes);
    run_ok("minisign -S -s " + (dir_ / (std::string(key) + ".key")).string() + " -m " + file.string() + " -x " +
           (dir_ / "to-sign.minisig").string() + " -t '" + std::string(trusted) + "'");
    return base64(read_file(dir_ / "to-sign.minisig"));
  }

  static std::string manifest(std::string_view version, std::optional<std::string_view> notes, std::string_view url,
                              std::string_view signature) {
    std::string n = notes ? "\"" + std::string(*notes) + "\"" : "null";
    return R"({"version":")" + std::string(version) + R"(","notes":)" + n +
           R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" + std::string(url) +
           R"(","signature":")" + std::string(signature) + R"("}}})";
  }

  // A signed package `bytes` served as `name`, and a manifest for it served
  // as `manifest_name`.
  void publish(std::string_view manifest_name, std::string_view name, std::string_view bytes,
               std::string_view version = "3.1.0", std::optional<std::string_view> notes = "修复若干问题",
               std::optional<size_t> length = SIZE_MAX) const {
    serve(name, bytes, length);
    serve(manifest_name, manifest(version, notes, url(name), sign(bytes, "good", claim(version))));
  }

  platform::updater::UpdaterSettings settings(const fs::path& target, std::string_view version = "3.0.6") const {
    platform::updater::UpdaterSettings s;
    s.program = "corbel_gui";
    s.manifest_url = url("latest.json");
    s.public_key = public_key();
    s.current_version = std::string(version);
    s.ca_file = ca_file();
    s.target = target;
    return s;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static void run_ok(const std::string& command) {
    auto r = run_command(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }

  fs::path dir_;
  std::optional<platform::Child> s_server_, python_;
  std::string port_, python_port_;
};

}  // namespace linkrill::updater_testing
