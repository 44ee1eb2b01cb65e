// Everything the node does with STUN: the binding request and the parser of
// its success response, probes of one server or a list over the shared
// demultiplexed socket, the default server list read from stun-servers.json
// beside the program, and the helpers used with the answers (socket-address
// comparison, port-allocation class, predicted ports).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/socket_addr.hpp"
#include "net/common/task.hpp"
#include "net/demux/demux.hpp"

namespace linkrill::stun {

using SocketAddr = demux::SocketAddr;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::array<std::uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr const char* kServerListFile = "stun-servers.json";

// The 20-byte binding request without attributes.
std::array<std::uint8_t, kHeaderSize> build_stun_request(const TransactionId& id);

// The address of the first XOR-MAPPED-ADDRESS of a binding success response
// carrying `expected`; otherwise a failure text saying what was wrong.
Result<SocketAddr> parse_stun_response(std::span<const std::uint8_t> bytes, const TransactionId& expected);

struct StunProbeResult {
  SocketAddr server;  // as the caller gave it
  SocketAddr local;   // the socket's local address during the probe
  SocketAddr mapped;  // what the server saw
  std::chrono::nanoseconds rtt{0};  // from the probe's start to the accepted answer
};

enum class PortAllocation : std::uint8_t { Sequential = 0, Random = 1, Unknown = 2 };
std::string_view port_allocation_name(PortAllocation a);

// One server, two attempts of `timeout` each, over the socket's send queue
// and STUN channel. Failures: the local address's error, "发送队列已关闭",
// "STUN 旁路通道已关闭", "STUN 探测失败: 无有效响应（服务器 {}）".
Task<Result<StunProbeResult>> stun_probe(demux::DemuxSocketPtr socket, SocketAddr server,
                                         std::chrono::nanoseconds timeout);

// Every distinct server (by canonical address) probed at once; the answers,
// fastest first (ties keep list order). Never fails.
Task<std::vector<StunProbeResult>> stun_probe_servers(demux::DemuxSocketPtr socket, std::vector<SocketAddr> servers,
                                                      std::chrono::nanoseconds timeout);

// stun-servers.json beside the running program, through the process-wide
// cache; empty when there is none. Never fails.
std::vector<SocketAddr> default_stun_servers();
// The same for the file in `program_folder` (tests give their own folder).
std::vector<SocketAddr> default_stun_servers(const std::filesystem::path& program_folder);
// The list of `path`, read again only when its last-write time changes.
std::vector<SocketAddr> stun_server_cache(const std::filesystem::path& path);
// The list of `path`; an unreadable file is a warning and an empty list.
std::vector<SocketAddr> read_stun_list_file(const std::filesystem::path& path);
// The list in `text`; a malformed text is a warning and an empty list, a
// malformed entry a warning and skipped.
std::vector<SocketAddr> load_stun_servers(std::string_view text);

// Same endpoint, an IPv4-mapped IPv6 address counting as its IPv4 address.
bool same_socket_addr(const SocketAddr& a, const SocketAddr& b);
// An IPv4-mapped IPv6 address as its IPv4 address (same port); else unchanged.
SocketAddr canonical_socket_addr(const SocketAddr& a);
// IPv6 and not of the IPv4-mapped form.
bool is_native_ipv6(const SocketAddr& a);

PortAllocation classify_port_allocation(std::span<const std::uint16_t> ports);
std::vector<std::uint16_t> predict_ports(std::uint16_t base, std::uint16_t step, std::size_t count);

// "a.b.c.d:port" or "[ipv6]:port" (a numeric scope id may follow '%');
// no host names.
using linkrill::parse_socket_addr;
// The usual text form: "a.b.c.d:port" or "[ipv6]:port".
std::string socket_addr_text(const SocketAddr& addr);

}  // namespace linkrill::stun
