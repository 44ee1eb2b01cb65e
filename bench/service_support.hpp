// Benchmarks only: the real service manager daemon on a socket in the
// benchmark's own folder, ended by its process id when the handle goes.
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

class ServiceDaemon {
 public:
  // Started on `dir`/sm.sock (which the client calls then use) with its
  // state in `dir`/services.json; nothing when it does not come up.
  static std::optional<ServiceDaemon> start(const std::filesystem::path& dir, std::vector<std::string> extra = {}) {
    const auto socket = dir / "sm.sock";
    ::setenv(service_manager::kSocketVariable, socket.c_str(), 1);
    std::vector<std::string> args{"--socket", socket.string(), "--state", (dir / "services.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = platform::Child::spawn({LINKRILL_SM_DAEMON, args, {}});
    if (!child) {
      std::fprintf(stderr, "starting the daemon: %s\n", child.error().message().c_str());
      return std::nullopt;
    }
    ServiceDaemon d(std::move(*child));
    for (int i = 0; i < 500; ++i) {
      if (auto fd = service_manager::wire::connect_socket()) {
        ::close(*fd);
        return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the daemon did not come up\n");
    return std::nullopt;
  }
  ServiceDaemon(ServiceDaemon&& o) noexcept : child_(std::move(o.child_)) { o.child_.reset(); }
  ServiceDaemon& operator=(ServiceDaemon&&) = delete;
  ~ServiceDaemon() {
    if (!child_ || child_->pid() <= 0) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
  }

 private:
  explicit ServiceDaemon(platform::Child child) : child_(std::move(child)) {}
  std::optional<platform::Child> child_;
};

}  // namespace linkrill::bench
