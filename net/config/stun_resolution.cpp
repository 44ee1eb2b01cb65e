#include "net/config/stun_resolution.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/port_mapping/gateway.hpp"
#include "net/transport/endpoint_setup.hpp"

namespace linkrill::config {

namespace {

// Look-ups are few (one per configured STUN host name) but may hang for as
// long as the system resolver likes. Each runs at once on a thread of its
// own, so slow names never delay a fast one, and a cap on how many may be
// outstanding (across calls) keeps hung ones from piling up without bound.
constexpr int kMaxOutstanding = 64;

std::atomic<int>& outstanding() {
  static std::atomic<int> count{0};
  return count;
}

// What the look-ups of one call hand back, in the order they finish. Shared
// with look-ups that outlive the call, which then write into nobody's state.
// A look-up touches nothing but this: its thread may still be running when
// the runtime that waits for it is gone, so it never wakes a task itself;
// the call looks for results every few milliseconds instead.
struct Finished {
  std::mutex mutex;
  std::deque<Result<std::vector<SocketAddr>>> results;
};

constexpr std::chrono::milliseconds kResultPoll{5};

}  // namespace

Result<std::vector<SocketAddr>> resolve_host_port_blocking(const std::string& host_port) {
  std::string host, port;
  if (auto colon = host_port.rfind(':'); colon != std::string::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  const std::string failed = "解析服务器地址 " + host_port + " 失败";
  if (host.empty() || port.empty())
    return fail(Error(ErrorKind::InvalidInput, failed, Error(ErrorKind::InvalidInput, "expected host:port")));
  auto found = transport::system_resolve(host, port);
  if (!found) return fail(std::move(found).error().context(failed));
  if (found->empty()) return fail(ErrorKind::NotFound, "服务器地址 " + host_port + " 未解析出任何候选");
  std::stable_partition(found->begin(), found->end(), [](const SocketAddr& a) { return a.address().is_v6(); });
  return found;
}

Task<std::vector<SocketAddr>> resolve_stun_servers(const NetworkConfig& config, StunResolveOptions options) {
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::vector<SocketAddr> result = config.stun_addrs;

  auto finished = std::make_shared<Finished>();
  std::size_t started = 0;
  for (const std::string& host : config.stun_hosts) {
    if (outstanding().fetch_add(1) >= kMaxOutstanding) {
      outstanding().fetch_sub(1);
      continue;  // too many hung look-ups already: this host contributes nothing
    }
    auto lookup = [finished, host, resolver = options.resolver] {
      Result<std::vector<SocketAddr>> r = fail(ErrorKind::Other, "resolver failed");
      try {
        r = resolver(host);
      } catch (...) {
      }
      outstanding().fetch_sub(1);
      std::lock_guard g(finished->mutex);
      finished->results.push_back(std::move(r));
    };
    try {
      std::thread(std::move(lookup)).detach();  // abandoned at the deadline, never awaited
      ++started;
    } catch (const std::system_error&) {
      outstanding().fetch_sub(1);  // no thread to be had: this host contributes nothing
    }
  }

  for (std::size_t taken = 0; taken < started;) {
    std::deque<Result<std::vector<SocketAddr>>> batch;
    {
      std::lock_guard g(finished->mutex);
      batch.swap(finished->results);
    }
    for (auto& r : batch) {
      ++taken;
      if (!r) continue;
      for (const SocketAddr& a : *r) {
        if (result.size() >= kMaxStunServers) break;
        const bool seen = std::any_of(result.begin(), result.end(),
                                      [&](const SocketAddr& b) { return port_mapping::same_endpoint_exact(a, b); });
        if (!seen) result.push_back(a);
      }
    }
    if (taken >= started) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Results that land before the deadline count, the last look included.
    if (!co_await sleep_for(std::min<std::chrono::nanoseconds>(left, kResultPoll))) break;  // the caller was cancelled
  }
  if (result.size() > kMaxStunServers) result.resize(kMaxStunServers);
  co_return result;
}

}  // namespace linkrill::config
