/*
 * Asks STUN servers over a shared demultiplexed socket which address they see, and measures how
 * long each answer took. One probe subscribes, sends a request and filters what arrives until an
 * answer matches both the server and the request's id. The list version runs one such probe per
 * distinct server at the same time and sorts the successes by time.
 */
#include <spdlog/fmt/fmt.h>

#include <algorithm>

#include "net/common/hash.hpp"
#include "net/common/timeout.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::stun {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Arguments of co_await calls are named locals first: g++ 12 may destroy a
// non-trivial temporary inside a co_await expression twice.
Task<Result<StunProbeResult>> stun_probe(demux::DemuxSocketPtr socket, SocketAddr server,
                                         std::chrono::nanoseconds timeout) {
  const auto start = Clock::now();
  // Subscribed before the first send, so a quick answer cannot arrive ahead of the receiver.
  demux::StunReceiver rx = socket->subscribe_stun();
  LR_CO_TRY_ASSIGN(SocketAddr local, socket->local_addr());

  for (int attempt = 0; attempt < 2; ++attempt) {
    // A new id for each attempt, while `start` stays outside the loop: the reported time includes
    // a first attempt that went unanswered.
    TransactionId id{};
    LR_CO_TRY(secure_random(id));
    auto request = build_stun_request(id);
    socket->add_destination(server);
    std::vector<std::uint8_t> bytes(request.begin(), request.end());
    auto queued = co_await socket->send_to(std::move(bytes), server);
    if (!queued) co_return fail(ErrorKind::Other, "发送队列已关闭");
    const auto deadline = Clock::now() + timeout;

    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      Error expired(ErrorKind::TimedOut, "STUN 等待超时");
      auto wait = rx.recv();
      // Waits only for what is left of the attempt, so unrelated packets cannot prolong it.
      auto got = co_await with_timeout(deadline - now, std::move(wait), std::move(expired));
      if (!got) {
        if (got.error().is(ErrorKind::TimedOut)) break;
        // Falling behind loses messages but not the subscription, and the answer may still come.
        if (got.error().is(ErrorKind::Lagged)) continue;
        if (got.error().is(ErrorKind::Closed)) co_return fail(ErrorKind::Other, "STUN 旁路通道已关闭");
        co_return std::unexpected(std::move(got).error());  // cancelled
      }
      // A dual-stack socket may report an IPv4 server in mapped form, so plain equality is not
      // enough.
      if (!same_socket_addr(got->from, server)) continue;
      auto mapped = parse_stun_response(got->data, id);
      if (!mapped) continue;  // a late answer to the previous attempt included
      co_return StunProbeResult{server, local, *mapped,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)};
    }
  }
  co_return fail(ErrorKind::TimedOut,
                 fmt::format("STUN 探测失败: 无有效响应（服务器 {}）", socket_addr_text(server)));
}

Task<std::vector<StunProbeResult>> stun_probe_servers(demux::DemuxSocketPtr socket, std::vector<SocketAddr> servers,
                                                      std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<SocketAddr> seen;
  std::vector<ScopedTask<StunProbeResult>> probes;
  for (const auto& server : servers) {
    const SocketAddr canonical = canonical_socket_addr(server);
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
    seen.push_back(canonical);
    // The canonical form serves only to find duplicates; the probe and its result keep the address
    // as given.
    probes.emplace_back(spawn(ex, stun_probe(socket, server, timeout)));
  }
  std::vector<StunProbeResult> results;
  // All probes are already running, so joining them in order costs about as much as the slowest
  // one.
  for (auto& probe : probes) {
    auto joined = probe.join();
    auto r = co_await std::move(joined);
    if (r) results.push_back(std::move(*r));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const StunProbeResult& a, const StunProbeResult& b) { return a.rtt < b.rtt; });
  co_return results;
}

}  // namespace linkrill::stun
