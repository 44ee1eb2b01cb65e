// Tests only: the real service manager daemon on a socket in a folder of
// the test's own, started and ended by its process id.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/service_manager/wire.hpp"

namespace linkrill::service_manager::testing {

using namespace std::chrono_literals;

// Whether process `pid` has ended (a zombie whose new parent has not reaped
// it yet counts as ended), waiting for that up to `budget`.
inline bool process_ended(pid_t pid, std::chrono::milliseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The real daemon on a socket of the test's own, started and ended by pid.
class Manager {
 public:
  Manager(std::filesystem::path dir, std::filesystem::path daemon) : dir_(std::move(dir)), daemon_(std::move(daemon)) { start(); }
  ~Manager() { stop(); }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--socket", socket().string(), "--state", state().string(),
                                  "--contact-timeout-ms", "10000", "--control-timeout-ms", "2000"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = linkrill::platform::Child::spawn({daemon_, args, {}});
    ASSERT_TRUE(child.has_value());
    child_.emplace(std::move(*child));
    for (int i = 0; i < 500; ++i) {
      if (auto fd = wire::connect_socket()) {
        ::close(*fd);
        return;
      }
      if (auto done = child_->try_wait(); done && *done) break;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service manager did not come up";
  }

  // SIGTERM, so that the daemon ends the services it started.
  std::optional<linkrill::platform::ExitStatus> stop() {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), SIGTERM);
    auto st = child_->wait();
    child_.reset();
    if (!st) return std::nullopt;
    return *st;
  }

  // SIGKILL, as a crash would end it: nothing of its own shutdown runs.
  void crash() {
    if (!child_) return;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

  linkrill::platform::Child& child() { return *child_; }
  std::filesystem::path socket() const { return dir_ / "sm.sock"; }
  std::filesystem::path state() const { return dir_ / "services.json"; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path daemon_;
  std::optional<linkrill::platform::Child> child_;
};

}  // namespace linkrill::service_manager::testing
