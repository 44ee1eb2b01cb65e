// A client-only QUIC endpoint on a socket of its own, and the resolution of
// configured host:port texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/quic/quic.hpp"

namespace linkrill::transport {

// An endpoint for outgoing connections only, on a new UDP socket bound to
// "[::]:0" (dual-stack, so it reaches IPv4 peers too) or "0.0.0.0:0". It
// carries no settings: the caller sets its client settings and dials with
// the server name "link-rill". Failure: "绑定客户端 socket {} 失败".
Result<std::shared_ptr<quic::Endpoint>> bind_quic_endpoint(asio::any_io_executor executor, bool ipv6);

// Turns host and port texts into socket addresses in the resolver's order.
// Blocking; run on the pool for blocking work.
using HostResolver =
    std::function<Result<std::vector<quic::SocketAddr>>(const std::string& host, const std::string& port)>;

// The system resolver (getaddrinfo).
Result<std::vector<quic::SocketAddr>> system_resolve(const std::string& host, const std::string& port);

// The addresses a host:port text names, IPv6 before IPv4, each family in
// the resolver's order, duplicates kept. "解析服务器地址 {} 失败" over the
// resolver's error; "服务器地址 {} 未解析出任何候选" when it names none.
quic::Task<Result<std::vector<quic::SocketAddr>>> resolve_host_port(std::string host_port,
                                                                    HostResolver resolver = system_resolve);

}  // namespace linkrill::transport
