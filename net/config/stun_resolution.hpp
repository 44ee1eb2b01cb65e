// The configured STUN servers as one bounded list of socket addresses: the
// numeric entries, then the named ones resolved all at once under a single
// deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/common/task.hpp"
#include "net/config/config.hpp"

namespace linkrill::config {

inline constexpr std::size_t kMaxStunServers = 16;

// Resolves one host:port text; blocking. The default is the system resolver
// with the addresses ordered IPv6 first.
using BlockingHostResolver = std::function<Result<std::vector<SocketAddr>>(const std::string& host_port)>;
Result<std::vector<SocketAddr>> resolve_host_port_blocking(const std::string& host_port);

struct StunResolveOptions {
  std::chrono::nanoseconds deadline = std::chrono::seconds(2);
  BlockingHostResolver resolver = resolve_host_port_blocking;
};

// Never fails; returns by the deadline. Every name is looked up at once, each
// on a thread of its own, so one that never returns costs a thread, not the
// caller its deadline nor another name its turn; look-ups still unfinished
// at the deadline are dropped.
Task<std::vector<SocketAddr>> resolve_stun_servers(const NetworkConfig& config, StunResolveOptions options = {});

}  // namespace linkrill::config
