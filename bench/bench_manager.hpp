// Benchmarks only: the real service manager daemon on a socket in the
// benchmark's folder, ended (SIGTERM, so its services end too) with the
// object.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/service_manager/wire.hpp"

namespace linkrill::bench {

class BenchManager {
 public:
  // Sets the socket variable for this process; `extra` goes to the daemon.
  BenchManager(const std::filesystem::path& dir, const std::filesystem::path& daemon, std::vector<std::string> extra = {}) {
    const std::filesystem::path socket = dir / "sm.sock";
    ::setenv(service_manager::kSocketVariable, socket.c_str(), 1);
    std::vector<std::string> args{"--socket", socket.string(), "--state", (dir / "services.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = platform::Child::spawn({daemon, args, {}});
    if (!child) {
      std::fprintf(stderr, "starting the daemon: %s\n", child.error().message().c_str());
      return;
    }
    child_.emplace(std::move(*child));
    for (int i = 0; i < 500; ++i) {
      if (auto fd = service_manager::wire::connect_socket()) {
        ::close(*fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchManager() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
  }
  BenchManager(const BenchManager&) = delete;
  BenchManager& operator=(const BenchManager&) = delete;

  bool started() const { return child_.has_value(); }

 private:
  std::optional<platform::Child> child_;
};

}  // namespace linkrill::bench
