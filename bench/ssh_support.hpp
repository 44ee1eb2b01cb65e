// The ssh side of the transfer benchmarks: an sshd of the run's own on a
// loopback port with keys made for the run, and timed scp, sftp and rsync
// runs against it.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bench/transfer_support.hpp"

extern char** environ;

namespace linkrill::bench {

inline std::vector<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; fields count from after it.
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}
// A process's own CPU time and that of its waited-for descendants.
inline double tree_cpu_seconds(pid_t pid) {
  const auto f = proc_stat_fields(pid);
  // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14).
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i : {11, 12, 13, 14}) ticks += std::strtod(f[static_cast<std::size_t>(i)].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
inline bool has_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string any;
  return static_cast<bool>(in >> any);
}

inline int run(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline bool can_connect(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// The run's sshd, stopped by its pid however the run ends.
inline pid_t g_sshd = -1;
inline void stop_sshd() {
  if (g_sshd > 0) {
    ::kill(g_sshd, SIGTERM);
    ::waitpid(g_sshd, nullptr, 0);
    g_sshd = -1;
  }
}

// An sshd of the run's own, on a loopback port with keys made for the run;
// stopped when this goes.
class Sshd {
 public:
  explicit Sshd(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
    for (const char* key : {"host_key", "user_key"})
      if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key}) != 0) die("ssh-keygen");
    std::filesystem::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");
    port_ = free_tcp_port();
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host_key\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\nPidFile " << dir_ << "/sshd.pid\n"
        << "StrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nUsePAM no\nSubsystem sftp internal-sftp\n";
    cfg.close();
    std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
      die(std::string("cannot start sshd: ") + std::strerror(rc));
    g_sshd = pid_;
    std::atexit(stop_sshd);
    for (int i = 0; i < 100 && !can_connect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!can_connect(port_)) die("sshd did not start");
    const passwd* pw = ::getpwuid(::getuid());
    user_ = pw ? pw->pw_name : "root";
  }
  ~Sshd() { stop_sshd(); }

  // The options every client command shares.
  std::vector<std::string> ssh_options() const {
    return {"-F", "/dev/null", "-i", dir_ + "/user_key", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"};
  }
  // The CPU time of the server side so far: the listener and every session
  // it has reaped. Waits (up to 10 s) until the last session is gone, so a
  // finished copy's server side is counted whole.
  double server_cpu_seconds() const {
    for (int i = 0; i < 200 && has_children(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return tree_cpu_seconds(pid_);
  }
  std::string remote(const std::string& path) const { return user_ + "@127.0.0.1:" + path; }
  std::string port() const { return std::to_string(port_); }

  double scp(const std::string& from, const std::string& to, bool recursive = false) const {
    std::vector<std::string> argv{"scp", "-q", "-P", port()};
    if (recursive) argv.push_back("-r");
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.push_back(from);
    argv.push_back(to);
    return timed(argv, "scp");
  }
  double sftp(const std::string& command) const {
    const std::string batch = dir_ + "/sftp_batch";
    std::ofstream(batch) << command << "\n";
    std::vector<std::string> argv{"sftp", "-q", "-P", port(), "-b", batch};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.push_back(user_ + "@127.0.0.1");
    return timed(argv, "sftp");
  }
  double rsync(const std::string& from, const std::string& to, bool recursive = false) const {
    std::string e = "ssh -p " + port();
    for (auto& o : ssh_options()) e += " " + o;
    if (recursive) return timed({"rsync", "-r", "-e", e, from, to}, "rsync");
    return timed({"rsync", "-e", e, from, to}, "rsync");
  }

 private:
  static double timed(const std::vector<std::string>& argv, const char* what) {
    auto t0 = Steady::now();
    if (run(argv) != 0) die(std::string(what) + " failed");
    return seconds_since(t0);
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string user_;
};

}  // namespace linkrill::bench
