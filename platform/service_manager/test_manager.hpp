// Tests only: the real service manager daemon on a socket in a folder of
// the test's own, started and ended by its process id.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
  ~Manager() {
    stop();
    // A service that outlived its manager may still hold the pipes.
    done_->store(true);
    for (auto& t : drains_) t.join();
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--socket", socket().string(), "--state", state().string(),
                                  "--contact-timeout-ms", "10000", "--control-timeout-ms", "2000"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = linkrill::platform::Child::spawn({daemon_, args, {}});
    ASSERT_TRUE(child.has_value());
    child_.emplace(std::move(*child));
    drain(child_->take_stdout(), child_->take_stderr());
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
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> drains_;

  // The daemon's output, and its services' (they share it), is read and
  // dropped: a full pipe would stall a service writing its log to it.
  void drain(std::optional<linkrill::platform::Fd> out, std::optional<linkrill::platform::Fd> err) {
    if (!out || !err) return;
    drains_.emplace_back([out = std::move(*out), err = std::move(*err), done = done_]() mutable {
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
      char buf[4096];
      while (!done->load() && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (auto& f : fds) {
          if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP | POLLERR)) && ::read(f.fd, buf, sizeof buf) <= 0) f.fd = -1;
        }
      }
    });
  }
};

}  // namespace linkrill::service_manager::testing
