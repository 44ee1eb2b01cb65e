// Counts every change of the computer's IP addresses and routes in one
// process-wide counter, from two rtnetlink subscriptions (addresses, routes).
// The connection loop compares the count with the one it saw before.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace corbel_gui {

// 0 at process start, only ever incremented; never reset.
uint64_t network_change_count();

// The two subscriptions; releasing it (destroying it) cancels both.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// Failures "IP地址变化订阅失败：<code>" and "路由变化订阅失败：<code>", the
// code being the system's error number; the second cancels the first.
std::expected<std::unique_ptr<NetworkWatch>, std::string> watch_network_changes();

}  // namespace corbel_gui
