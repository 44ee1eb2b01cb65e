// The namespace lab of tests/lab/port_mapping_lab.sh for tests: builds it
// under a prefix of its own, moves the calling thread into the LAN
// namespace (threads started afterwards live there too) and takes it all
// down again. Needs root; skips the test otherwise.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "tests/lab/lab_support.hpp"

namespace linkrill::port_mapping::testing {

inline const asio::ip::udp::endpoint kLabStun(asio::ip::make_address("10.99.0.2"), 3478);
inline const auto kLabRouterLan = asio::ip::make_address("192.168.77.1");
inline const auto kLabNodeIp = asio::ip::make_address_v4("192.168.77.2");
inline const auto kLabPublicIp = asio::ip::make_address("11.0.0.1");

using linkrill::testing::lab_prefix;
using linkrill::testing::run_output;

class NamespaceLabNetwork {
 public:
  // Returns false (and says why in `why`) when the lab cannot be had here.
  bool up(const std::string& tag, std::string& why) {
    auto prefix = lab_prefix(tag, why);
    if (!prefix) return false;
    prefix_ = *prefix;
    dir_ = std::filesystem::temp_directory_path() / ("linkrill-lab-" + prefix_);
    script_ = std::string(LINKRILL_SOURCE_DIR) + "/tests/lab/port_mapping_lab.sh";
    started_ = true;
    if (std::system((script_ + " up " + prefix_ + " " + dir_.string() + " > " + dir_.string() + ".up.log 2>&1").c_str()) != 0) {
      why = "cannot build the namespace lab: " + run_output("cat " + dir_.string() + ".up.log");
      return false;
    }
    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int lan = open(("/var/run/netns/" + prefix_ + "-l").c_str(), O_RDONLY | O_CLOEXEC);
    if (lan < 0 || setns(lan, CLONE_NEWNET) != 0) {
      if (lan >= 0) close(lan);
      why = "cannot enter the LAN namespace";
      return false;
    }
    close(lan);
    return true;
  }
  // Back to the home namespace, then everything the lab made is removed.
  void down() {
    if (home_ns_ >= 0) {
      setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
      home_ns_ = -1;
    }
    if (started_) {
      std::system((script_ + " down " + prefix_ + " " + dir_.string()).c_str());
      std::filesystem::remove_all(dir_);
      std::filesystem::remove(dir_.string() + ".up.log");
      started_ = false;
    }
  }
  ~NamespaceLabNetwork() { down(); }
  std::string router_nat() const {
    return run_output("ip netns exec " + prefix_ + "-r nft list chain inet filter prerouting_miniupnpd 2>&1");
  }

 private:
  std::string prefix_, script_;
  std::filesystem::path dir_;
  int home_ns_ = -1;
  bool started_ = false;
};

}  // namespace linkrill::port_mapping::testing
