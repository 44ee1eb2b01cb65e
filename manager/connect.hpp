// The road from the page's connect command to a committed connection: the
// server list and configuration checks, the teardown of what was there, the
// cancel handle and the 30-second budget, and the attempt itself (identity,
// node, optional router mapping, signalling link, two punching rounds, the
// server's certificate against its number, one listing probe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "manager/app_state.hpp"
#include "net/client/direct.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/telemetry/telemetry.hpp"

namespace ferrant_gui {

inline constexpr std::string_view kTextAttemptTimedOut = "连接超时（总预算30秒），请检查对方服务与网络";
inline constexpr std::string_view kTextBudgetUsedUp = "连接总预算已耗尽";
inline constexpr std::string_view kTextBadConfiguration = "连接配置无效：";
inline constexpr std::string_view kTextNotConfigured = "服务未配置";
inline constexpr std::string_view kTextBadServerNumber = "设备指纹无效";
inline constexpr std::string_view kTextNoSignalingTarget = "服务未配置，请联系管理员";
inline constexpr std::string_view kTextInitFailed = "初始化失败，请重试";
inline constexpr std::string_view kTextMappingFailed = "显式端口映射配置/确认失败：";
inline constexpr std::string_view kTextSignalingFailed = "信令连接/可信身份检查失败：";
inline constexpr std::string_view kTextOwnNumber = "不能与自己打洞";
inline constexpr std::string_view kTextPunchFailed = "打洞失败";
inline constexpr std::string_view kTextP2pBudget = "P2P连接总预算耗尽（30秒）";
inline constexpr std::string_view kTextConnectFailed = "连接失败：请确认对方「文件服务器」已启动，且服务器编号正确";
inline constexpr std::string_view kTextIdentityFailed =
    "服务器身份校验失败：请向管理员独立核对新编号，未核实前不要删除或重新信任";
inline constexpr std::string_view kTextProbeFailed = "文件服务探针失败：";

// What a finished attempt hands over: the connection, and its signalling
// link, which the standby keeper may still need for its own round (the
// guard closes the link when the last holder lets it go).
struct AttemptResult {
  ActiveConnection connection;
  std::shared_ptr<linkrill::client::AttemptGuard> link;
};

// The page command: the server `device_id` of the list, connected and
// committed, or the failure's text.
linkrill::Task<CommandResult> connect_device(App& app, uint64_t device_id);

// One attempt to reach the server with this number; it never touches the
// connection slot.
linkrill::Task<linkrill::Result<AttemptResult>> connect_attempt(App& app, std::string fingerprint,
                                                                linkrill::telemetry::ConnectSession& session);

}  // namespace ferrant_gui
