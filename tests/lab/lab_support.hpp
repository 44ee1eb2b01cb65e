// The namespace labs of tests/lab for tests and benchmarks: unique prefixes,
// programs run inside a namespace, and the NAT lab of tests/lab/nat_lab.sh
// (built under a prefix of its own, routers and hosts added, everything
// taken down again). Needs root; callers skip otherwise.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace linkrill::testing {

inline std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// A namespace prefix of at most 8 characters for `tag` (2 letters), unique
// among the labs of parallel programs; nothing when not root.
inline std::optional<std::string> lab_prefix(const std::string& tag, std::string& why) {
  if (geteuid() != 0) {
    why = "the namespace lab needs root (network namespaces and nftables)";
    return std::nullopt;
  }
  static int counter = 0;
  return tag + std::to_string(getpid() % 100000) + static_cast<char>('a' + counter++ % 26);
}

inline const char* kLabRendezvous = "10.99.0.1:7000";
inline const char* kLabStun1 = "10.99.0.2:3478";
inline const char* kLabStun2 = "10.99.0.3:3478";

// A program started inside a namespace with its standard output on a pipe
// (standard error goes to a log file). Ended, if still running, when the
// handle goes: by its own pid, never by name.
class LabProcess {
 public:
  static std::unique_ptr<LabProcess> start(const std::string& ns, const std::vector<std::string>& args,
                                           const std::filesystem::path& log) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      return nullptr;
    }
    return std::unique_ptr<LabProcess>(new LabProcess(pid, out[0]));
  }
  ~LabProcess() {
    stop();
    close(fd_);
  }
  // The next line of its output, or nothing when it ends or `limit` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The first line starting with `prefix` (the prefix removed).
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = read_line(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      if (line->starts_with(prefix)) return line->substr(prefix.size());
      seen_ += *line + "\n";
    }
    return std::nullopt;
  }
  // Exit status once it has ended by itself within `limit`, else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      usleep(10000);
    }
    return status_;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
  bool running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }
  // Output lines skipped by wait_for, for failure messages.
  const std::string& seen() const { return seen_; }

 private:
  LabProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
  int status_ = -1;
  std::string buffer_, seen_;
};

class NatLab {
 public:
  enum class Nat { Cone, Symmetric };

  // Returns false (and says why in `why`) when the lab cannot be had here.
  bool up(const std::string& tag, std::string& why) {
    auto prefix = lab_prefix(tag, why);
    if (!prefix) return false;
    prefix_ = *prefix;
    dir_ = std::filesystem::temp_directory_path() / ("linkrill-natlab-" + prefix_);
    script_ = std::string(LINKRILL_SOURCE_DIR) + "/tests/lab/nat_lab.sh";
    started_ = true;
    std::filesystem::create_directories(dir_);
    if (!step("up", std::string(LINKRILL_BINARY_DIR) + "/tests/linkrill_rendezvous", why)) return false;
    std::ifstream first(dir_ / "rendezvous.out");
    std::string word, addr;
    first >> word >> addr >> word >> rendezvous_fingerprint_;
    if (rendezvous_fingerprint_.size() != 64) {
      why = "the lab's rendezvous server printed no fingerprint";
      return false;
    }
    return true;
  }
  // Router n (1 to 9) as a NAT of the given kind, optionally with miniupnpd.
  bool router(int n, Nat nat, bool upnp, std::string& why) {
    return step("router", std::to_string(n) + (nat == Nat::Cone ? " cone" : " symmetric") + (upnp ? " upnp" : ""), why);
  }
  // Router n's link to the internet delays every frame by `delay_ms` and
  // loses `loss_percent` of them, each way, and holds `reorder_percent` of
  // them `reorder_ms` longer, so that later ones overtake them.
  bool shape(int n, int delay_ms, double loss_percent, std::string& why, double reorder_percent = 0,
             int reorder_ms = 0) {
    std::string args = std::to_string(n) + " " + std::to_string(delay_ms) + " " + std::to_string(loss_percent) + " " +
                       std::string(LINKRILL_BINARY_DIR) + "/tests/linkrill_lab_wire";
    if (reorder_percent > 0) args += " " + std::to_string(reorder_percent) + " " + std::to_string(reorder_ms);
    return step("shape", args, why);
  }
  // Router n stops passing IP packets longer than `bytes` from the internet
  // to its LAN: dropped silently, or refused with ICMP "fragmentation
  // needed" towards the sender.
  bool shrink(int n, int bytes, bool silent, std::string& why) {
    return step("shrink", std::to_string(n) + " " + std::to_string(bytes) + (silent ? " silent" : " icmp"), why);
  }
  // Router n forwards nothing while `on`.
  bool blackout(int n, bool on, std::string& why) {
    return step("blackout", std::to_string(n) + (on ? " on" : " off"), why);
  }
  // A host namespace behind router `at` (its number, or "public"); returns its address.
  std::optional<std::string> host(const std::string& name, const std::string& at, std::string& why) {
    std::string out = run_output(script_ + " host " + prefix_ + " " + dir_.string() + " " + name + " " + at + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.find_first_not_of("0123456789.") != std::string::npos || out.empty()) {
      why = "cannot add host " + name + ": " + out;
      return std::nullopt;
    }
    return out;
  }
  std::string ns(const std::string& name) const { return prefix_ + "-" + name; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& rendezvous_fingerprint() const { return rendezvous_fingerprint_; }

  std::unique_ptr<LabProcess> spawn(const std::string& host, const std::vector<std::string>& args) {
    return LabProcess::start(ns(host), args, dir_ / (host + "." + std::to_string(spawned_++) + ".log"));
  }
  // Stops the lab's rendezvous server (SIGTERM, by the pid the lab noted)
  // and waits until it has ended; false when it did not end in time.
  bool stop_rendezvous(std::chrono::milliseconds limit) {
    std::ifstream in(dir_ / "rendezvous.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    if (kill(pid, SIGTERM) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (kill(pid, 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(20000);
    }
    return true;
  }
  // The logs of everything the lab ran, for failure messages.
  std::string logs() const { return run_output("tail -n 40 " + dir_.string() + "/*.log 2>&1"); }

  // Runs `fn` with the calling thread inside the host's namespace; sockets
  // made there stay there.
  template <class F>
  bool inside(const std::string& host, F&& fn) {
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (ok) {
      fn();
      setns(home, CLONE_NEWNET);
    }
    if (home >= 0) close(home);
    if (target >= 0) close(target);
    return ok;
  }

  void down() {
    if (!started_) return;
    std::system((script_ + " down " + prefix_ + " " + dir_.string()).c_str());
    std::filesystem::remove_all(dir_);
    started_ = false;
  }
  ~NatLab() { down(); }

 private:
  bool step(const std::string& cmd, const std::string& extra, std::string& why) {
    std::string log = dir_.string() + "/step.out";
    std::string line = script_ + " " + cmd + " " + prefix_ + " " + dir_.string() + " " + extra + " > " + log + " 2>&1";
    if (std::system(line.c_str()) != 0) {
      why = "cannot build the NAT lab (" + cmd + " " + extra + "): " + run_output("cat " + log);
      return false;
    }
    return true;
  }

  std::string prefix_, script_, rendezvous_fingerprint_;
  std::filesystem::path dir_;
  bool started_ = false;
  int spawned_ = 0;
};

}  // namespace linkrill::testing
