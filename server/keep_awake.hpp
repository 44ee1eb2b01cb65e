// Keeps the computer from going to sleep on its own while the service
// shares files: a logind "idle" inhibitor lock taken over the system bus.
// The lock lasts as long as its descriptor is open.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace corbel_gui {

inline constexpr const char* kKeepAwakeReason = "VANTREL 文件服务器正在共享文件（可在程序中关闭防休眠）";

// Released (the computer may sleep again) when it goes.
class KeepAwake {
 public:
  explicit KeepAwake(linkrill::platform::Fd lock) : lock_(std::move(lock)) {}
  void release() { lock_.reset(); }
  bool held() const { return static_cast<bool>(lock_); }

 private:
  linkrill::platform::Fd lock_;
};

// Failure "电源请求失败（未启用线程级回退）: " and the system's text, for
// instance when there is no system bus; nothing else is tried then.
std::expected<KeepAwake, std::string> keep_awake_request(std::string_view reason);

}  // namespace corbel_gui
