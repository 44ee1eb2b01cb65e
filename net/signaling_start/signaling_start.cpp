/*
 * Turns a network configuration into one live signalling link by trying candidates in order until
 * one opens. HTTPS targets are validated first; if there are any, they alone are tried, so a
 * failed relay start does not fall back to the rendezvous servers. Both loops return the first
 * link that opens, otherwise the last error, or a not-found error when nothing was tried. The
 * opened link then goes through the directory check, which closes it before reporting a failure.
 */
#include "net/signaling_start/signaling_start.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "net/config/https_targets.hpp"
#include "net/https_control_client/https_control_client.hpp"
#include "net/node/node.hpp"
#include "net/signaling/carrier.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::signaling_start {

namespace hcc = https_control_client;
using proto::Request;
using proto::Response;
using signaling::QuicLink;

namespace {

// Every HTTPS link of the process takes its instance identifier from here.
std::atomic<std::uint64_t> g_https_instance_counter{1};

std::unexpected<Error> failure(ErrorKind kind, std::string_view text) { return fail(kind, std::string(text)); }

// Makes one attempt with one relay address and one pin. The local checks come first, so a bad
// budget or key pair costs neither an instance identifier nor a connection.
Task<Result<hcc::HttpsLink>> https_attempt(std::shared_ptr<node::PeerNode> node, asio::ip::tcp::endpoint relay,
                                           std::string pin, SignalingTiming timing) {
  // The upper bound is inclusive: 10 s passes, while 10 s plus 1 ns is refused, as are zero and
  // negative values.
  if (timing.https_connect_budget <= std::chrono::nanoseconds::zero() ||
      timing.https_connect_budget > kMaxConnectBudget)
    co_return failure(ErrorKind::InvalidInput, kTextBadConnectBudget);
  LR_CO_TRY(transport::check_identity_keypair(node->identity()));
  LR_CO_TRY_ASSIGN(auto owner, draw_lease_owner());
  // The identifier is spent from here on, even if registration fails. Two refusing relays with one
  // pin each move the counter from 5 to 7.
  LR_CO_TRY_ASSIGN(auto instance, take_instance_id(g_https_instance_counter));
  const hcc::HttpsClientTiming client_timing{timing.https_connect_budget, timing.renewal_interval};
  auto client = hcc::HttpsControlClient::create(node->executor(), relay, std::move(pin), node->identity(),
                                                client_timing, owner);
  // A client that fails here was never part of a link: it is simply dropped.
  LR_CO_TRY(co_await hcc::https_register(client));
  hcc::HttpsLink link(client, instance);
  // Renewal starts only once a lease has been registered. The task is kept in the link's slot so
  // that closing the link can find and stop it.
  link.renewal->with([&](auto& slot) { slot.emplace(spawn(client->executor(), hcc::registration_refresh_task(client))); });
  co_return link;
}

// A client takes exactly one pin, so each pin is an attempt of its own with the full connect
// budget. Two targets with two pins each give up to four attempts, and the first target's pins are
// used up before the second is tried.
Task<Result<SignalingLink>> start_https(std::shared_ptr<node::PeerNode> node,
                                        std::vector<config::ValidatedHttpsTarget> targets, SignalingTiming timing) {
  std::optional<Error> last;
  for (const auto& target : targets) {
    for (const auto& pin : target.pins) {
      auto link = co_await https_attempt(node, target.address, pin, timing);
      if (link) co_return SignalingLink(std::move(*link));
      last = std::move(link).error();
    }
  }
  // The caller passes a non-empty list, so `last` can be empty here only if none of the targets
  // carries a pin.
  if (!last) co_return failure(ErrorKind::NotFound, kTextNoHttpsTarget);
  co_return fail(std::move(*last));
}

Task<Result<SignalingLink>> start_rendezvous(std::shared_ptr<node::PeerNode> node, config::NetworkConfig config,
                                             std::optional<std::filesystem::path> store, SignalingTiming timing) {
  const auto servers = config::signaling_server_strings(config);
  // Every server's pins are settled before anything is dialled.
  std::vector<std::optional<std::vector<std::string>>> pins;
  for (const auto& server : servers) {
    // One server with a pin problem thus ends the start, even when an earlier server in the list
    // would have accepted the connection.
    LR_CO_TRY_ASSIGN(auto p, config::trusted_signaling_pins(config, server));
    pins.push_back(std::move(p));
  }
  std::optional<Error> last;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::vector<std::optional<std::string>> expected;
    if (pins[i]) {
      expected.assign(pins[i]->begin(), pins[i]->end());
    } else {
      // A server without pins still gets one attempt; the empty optional stands for "no expected
      // fingerprint".
      expected.emplace_back(std::nullopt);
    }
    for (auto& pin : expected) {
      // The store goes only with an unpinned attempt, so a pinned server is judged by its pin
      // alone. This has to be decided before `pin` is moved into the call below. `store` is copied
      // because later servers may need it too.
      auto trust_store = pin ? std::nullopt : store;
      auto link = co_await signaling::connect_via_shared_endpoint(node->endpoint(), servers[i], std::move(pin),
                                                                  std::move(trust_store), node->identity(),
                                                                  timing.connect);
      if (link) co_return SignalingLink(std::move(*link));
      last = std::move(link).error();
    }
  }
  if (!last) co_return failure(ErrorKind::NotFound, kTextNoServerTarget);
  co_return fail(std::move(*last));
}

}  // namespace

Result<std::uint64_t> take_instance_id(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load();
  // A failed exchange reloads `current`, so the limit is tested again in each round against the
  // value another thread may have left. A plain fetch_add would wrap the largest value to 0 and
  // hand out old identifiers again.
  do {
    if (current == std::numeric_limits<std::uint64_t>::max())
      return failure(ErrorKind::Other, kTextInstanceExhausted);
  } while (!counter.compare_exchange_weak(current, current + 1));
  return current;
}

// This only looks at the counter: a concurrent attempt may take the value before the caller acts
// on it.
std::uint64_t next_https_instance_id() { return g_https_instance_counter.load(); }

Result<void> os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may deliver less than asked, so the loop continues at `filled`: if 10 of 16 bytes
  // arrive, the next call asks for 6 at offset 10. A call interrupted by a signal is repeated, and
  // an empty span succeeds without a call.
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "getrandom"));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<hcc::LeaseOwner> draw_lease_owner(const RandomSource& source) {
  // Starting from zeros means that a source which reports success without writing anything is also
  // caught by the all-zero check below.
  hcc::LeaseOwner owner{};
  if (auto drawn = source(owner); !drawn)
    return fail(Error(ErrorKind::Other, std::string(kTextLeaseRandomness), std::move(drawn).error()));
  if (std::all_of(owner.begin(), owner.end(), [](std::uint8_t b) { return b == 0; }))
    return failure(ErrorKind::InvalidData, kTextZeroLeaseOwner);
  return owner;
}

Task<Result<SignalingLink>> start_signaling_client(std::shared_ptr<node::PeerNode> node, config::NetworkConfig config,
                                                   std::optional<std::filesystem::path> store,
                                                   SignalingTiming timing) {
  // Validation comes before the choice of link kind, so an invalid HTTPS entry ends the start
  // instead of leading to the rendezvous servers.
  LR_CO_TRY_ASSIGN(auto targets, config::check_https_targets(config.https_signaling_servers, config.expected_cluster_id));
  // Copied now because `config` may be moved away below, before the directory check needs the id.
  auto expected = config.expected_cluster_id;
  // Kept apart: g++ 12 mishandles co_await inside a conditional expression.
  Result<SignalingLink> link = fail(ErrorKind::Other, "");
  if (targets.empty()) {
    link = co_await start_rendezvous(node, std::move(config), std::move(store), timing);
  } else {
    link = co_await start_https(node, std::move(targets), timing);
  }
  if (!link) co_return link;
  co_return co_await check_directory_identity(std::move(*link), std::move(expected), timing);
}

Task<Result<SignalingLink>> check_directory_identity(SignalingLink link, std::optional<std::string> expected,
                                                     SignalingTiming timing) {
  if (!expected) co_return link;
  auto info = co_await signaling::fetch_directory(link, timing.rpc);
  // A failed question and a wrong id both close the link first. The result of that close is
  // dropped, so the caller learns why the link was refused and not how closing it went.
  if (!info || info->cluster_id != *expected) {
    (void)co_await close_signaling(link, timing);
    if (!info) co_return fail(std::move(info).error());
    co_return failure(ErrorKind::PermissionDenied, kTextClusterMismatch);
  }
  co_return link;
}

Task<Result<void>> close_signaling(SignalingLink link, SignalingTiming timing) {
  co_return co_await signaling::close_link(link, timing.close_deadline);
}

}  // namespace linkrill::signaling_start
