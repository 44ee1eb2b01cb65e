// Which log lines the file server's page may show, and the text it shows of
// them: the message behind the level tag, unless it talks about the network
// internals the page keeps out of sight.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corbel_gui {

// Compared byte for byte, case-sensitively.
inline constexpr std::array<std::string_view, 18> kLogFilterWords = {
    "信令", "STUN", "stun", "打洞", "NAT",  "候选",  "角色", "demux",    "端口",
    "指纹", "fingerprint", "punch", "拨", "直连", "放行", "备连接", "对端", "接入连接",
};

// The kept text of one log line, or nothing when the line is dropped.
std::optional<std::string> parse_log_line(std::string_view line);

}  // namespace corbel_gui
