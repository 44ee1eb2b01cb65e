/*
 * Keeps the node registered with a signaling server until shutdown. A pass reads the
 * configuration, sets the STUN servers, confirms the port mapping, registers, and then listens
 * while a watch and the stop signal race the listener. How that race ends decides the next step: a
 * stop goes back to the loop's condition, an ended listener closes the link and backs off, and a
 * change drops caches, mapping and link and starts again at once. CoreState carries the link and
 * the failure count between passes, and the status file is updated along the way.
 */
#include "server/connection_loop.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"
#include "net/config/stun_resolution.hpp"
#include "net/listener/listener.hpp"
#include "net/node/mapping_tasks.hpp"
#include "net/punch/listen.hpp"
#include "net/signaling_start/signaling_start.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;
namespace config = linkrill::config;
using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::Result;
using linkrill::Task;

namespace {

// Stays at the maximum instead of wrapping to zero, which for the failure count would bring back
// the shortest delay.
uint32_t saturating_inc(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }
uint64_t saturating_inc(uint64_t n) { return n == std::numeric_limits<uint64_t>::max() ? n : n + 1; }

// Family, address and port; for IPv6 also the flow information and scope id.
bool same_addr(const config::SocketAddr& a, const config::SocketAddr& b) {
  // The family is compared first, so the casts below only ever read two IPv6 addresses.
  if (a.protocol() != b.protocol() || a.address() != b.address() || a.port() != b.port()) return false;
  if (!a.address().is_v6()) return true;
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

bool same_addrs(const std::vector<config::SocketAddr>& a, const std::vector<config::SocketAddr>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_addr);
}

using PinSets = std::map<std::string, std::set<std::string>>;
// Sets make the order and repetition of pins irrelevant: a, b, a equals b, a. A server listed with
// no pins still gets an entry, so it differs from a server that is not listed.
PinSets pin_sets(const config::NetworkConfig& c) {
  PinSets out;
  for (const auto& [server, pins] : c.signaling_pins) out[server].insert(pins.begin(), pins.end());
  return out;
}

// The loader runs on a blocking thread, so a slow disk does not hold up the network. Only a
// pointer to it is passed, so `env` must outlive the read.
Task<config::NetworkConfig> read_config(const CoreEnvironment& env) {
  const auto* load = &env.load_config;
  co_return co_await linkrill::spawn_blocking([load] { return (*load)(); });
}

// `error` is set only when the listener ended with one; ListenerEnded without an error means it
// returned normally.
struct ListenOutcome {
  enum Kind { Stop, ListenerEnded, Changed } kind = Stop;
  std::optional<Error> error;
};

// The parameters are taken by value so that the coroutine's frame owns them while the listener
// runs.
Task<ListenOutcome> listener_branch(std::shared_ptr<linkrill::node::PeerNode> node,
                                    linkrill::signaling::SignalingLink link, linkrill::node::PunchHandler handler,
                                    linkrill::listener::ListenerOptions options) {
  auto r = co_await linkrill::listener::signaling_listener(std::move(node), std::move(link), std::move(handler),
                                                           std::move(options));
  ListenOutcome out{ListenOutcome::ListenerEnded, std::nullopt};
  if (!r) out.error = r.error();
  co_return out;
}

// Wakes every watch_period and compares the settings with those the pass was built from, not with
// the last reading, so an edit that is undone between two looks goes unnoticed.
Task<ListenOutcome> watch_branch(config::NetworkConfig reference, const CoreEnvironment* env, LoopTimings t) {
  auto last = env->gap_clock->boot();
  const uint64_t changes_at_start = env->network_changes();
  for (;;) {
    if (!co_await linkrill::sleep_for(t.watch_period)) co_return ListenOutcome{};
    const auto now = env->gap_clock->boot();
    // A clock that went backwards counts as no time passed; the unsigned-looking gap can never be
    // negative. A gap above clock_gap means the process did not run for a while, such as during a
    // suspend, so the connection is rebuilt even with unchanged settings.
    const auto elapsed = now > last ? now - last : std::chrono::nanoseconds(0);
    last = now;
    auto current = co_await read_config(*env);
    if (same_watched_settings(reference, current) && env->network_changes() == changes_at_start &&
        elapsed <= t.clock_gap)
      continue;
    (void)co_await linkrill::sleep_for(t.settle);
    // Reported after the settle time, so that a burst of network changes ends in one reconnect
    // rather than several.
    co_return ListenOutcome{ListenOutcome::Changed, std::nullopt};
  }
}

Task<ListenOutcome> stop_branch(status::ShutdownWait shutdown) {
  (void)co_await shutdown();
  co_return ListenOutcome{};
}

// The listen phase: listener, watch and stop raced, the first branch to
// start picked at random so that none is always served first.
Task<ListenOutcome> listen(CoreState& s, const CoreOptions& o, config::NetworkConfig reference) {
  using namespace asio::experimental::awaitable_operators;
  // The three branches are named first and moved into the race below; whichever finishes first
  // cancels the other two. The handler gets its own copy of the link, and s.link stays set for
  // closing later.
  auto listening = listener_branch(s.node, *s.link, linkrill::punch::punch_handler(o.timings.punch),
                                   o.timings.listener);
  auto watching = watch_branch(std::move(reference), &o.env, o.timings.loop);
  auto stopping = stop_branch(o.env.shutdown_wait);
  // The alternatives of the variant stand in a different order in each case but have the same
  // type, so the visitor can ignore which position won.
  auto pick = [](auto& v) { return std::visit([](auto& x) -> ListenOutcome { return std::move(x); }, v); };
  switch (o.env.random64() % 3) {
    case 0: {
      auto r = co_await (std::move(listening) || std::move(watching) || std::move(stopping));
      co_return pick(r);
    }
    case 1: {
      auto r = co_await (std::move(watching) || std::move(stopping) || std::move(listening));
      co_return pick(r);
    }
    default: {
      auto r = co_await (std::move(stopping) || std::move(listening) || std::move(watching));
      co_return pick(r);
    }
  }
}

// `attempts` must be raised before this call, so the first failure already waits two units. A stop
// ends the wait early, and the loop's condition then sees the flag.
Task<void> back_off(CoreState& s, const CoreOptions& o) {
  const auto delay = backoff_delay(s.attempts, o.env.random64(), o.timings.loop);
  if (o.env.on_backoff) o.env.on_backoff(delay);
  auto sleep = linkrill::sleep_for(delay);
  (void)co_await unless_stopped(std::move(sleep), o.env.shutdown_wait);
}

// Takes the link by value, so the caller's member can be cleared independently. An empty link is
// nothing to close, and a close that fails or takes too long is given up, since the loop must move
// on.
Task<void> close_link(std::optional<linkrill::signaling::SignalingLink> link, const CoreOptions& o) {
  if (!link) co_return;
  auto closing = linkrill::signaling_start::close_signaling(std::move(*link), o.timings.signaling);
  (void)co_await within(o.timings.loop.reconnect_step, std::move(closing));
}

}  // namespace

Task<bool> within(std::chrono::nanoseconds limit, Task<Result<void>> op) {
  Error lapsed(ErrorKind::TimedOut, "step budget spent");
  // The awaitables are kept in named locals and moved in, here and in the loop, because of the g++
  // 12 behaviour described in update_status. Folding them into the co_await expression would bring
  // it back.
  auto bounded = linkrill::with_timeout(limit, std::move(op), std::move(lapsed));
  auto r = co_await std::move(bounded);
  co_return r.has_value();
}

std::shared_ptr<spdlog::logger> core_logger() { return linkrill::log::get("corbel_gui::service_core"); }

Task<void> update_status(const CoreState& s, std::function<void(status::ServiceStatusData&)> change) {
  // Captures by reference only: g++ 12 destroys temporaries made inside a
  // co_await expression twice.
  co_await linkrill::spawn_blocking([&] {
    // The change and the file write happen under one lock, so two updates cannot write their
    // records in the wrong order. A failed write is ignored; the record in memory keeps the
    // change.
    s.status->with([&](status::ServiceStatusData& d) {
      change(d);
      (void)status::write_service_status(s.data_dir, d);
    });
  });
}

std::chrono::nanoseconds backoff_delay(uint32_t attempts, uint64_t random, const LoopTimings& t) {
  // Doubles per failure up to a cap: 1 attempt gives 2 units, 4 give 16, and 5 or more give 32,
  // cut to 30. Limiting the shift to 5 also keeps a large count from shifting past the width of
  // the type. The jitter adds 0 to 500 jitter units, so that many servers do not return at the
  // same moment.
  const uint64_t units = std::min<uint64_t>(uint64_t{1} << std::min<uint32_t>(attempts, 5), 30);
  return t.backoff_unit * static_cast<int64_t>(units) + t.jitter_unit * static_cast<int64_t>(random % 501);
}

// A setting missing from this list does not cause a reconnect when edited. Pins compare as sets,
// but address lists compare in order, so swapping two STUN addresses counts as a change.
bool same_watched_settings(const config::NetworkConfig& a, const config::NetworkConfig& b) {
  return config::signaling_server_strings(a) == config::signaling_server_strings(b) &&
         pin_sets(a) == pin_sets(b) && a.require_signaling_pin == b.require_signaling_pin &&
         same_addrs(a.stun_addrs, b.stun_addrs) && a.stun_hosts == b.stun_hosts &&
         same_addrs(a.prediction_stun_addrs, b.prediction_stun_addrs) &&
         same_addrs(a.mapping_confirmation_stun_addrs, b.mapping_confirmation_stun_addrs) &&
         a.expected_cluster_id == b.expected_cluster_id && a.https_signaling_servers == b.https_signaling_servers &&
         a.port_mapping == b.port_mapping;
}

Task<void> run_connection_loop(CoreState& s, const CoreOptions& o) {
  const CoreEnvironment& env = o.env;
  const fs::path store = s.data_dir / kSignalingTrustFile;
  while (!env.shutdown_requested()) {
    config::NetworkConfig pass = co_await read_config(env);
    auto resolving = config::resolve_stun_servers(pass, o.timings.stun);
    auto stun = co_await std::move(resolving);
    const uint64_t epoch = s.node->set_stun_servers(std::move(stun));
    co_await update_status(s, [epoch](status::ServiceStatusData& d) { d.network_epoch = epoch; });
    s.node->set_prediction_servers(pass.prediction_stun_addrs);
    s.node->set_mapping_confirm_servers(pass.mapping_confirmation_stun_addrs);

    auto mapping = linkrill::node::start_port_mapping(s.node, pass.port_mapping, o.timings.mapping);
    auto mapped = co_await unless_stopped(std::move(mapping), env.shutdown_wait);
    // Two layers: an empty optional means the stop came first, while a value holding an error
    // means the step itself failed and is backed off.
    if (!mapped) continue;
    if (!*mapped) {
      core_logger()->warn("端口映射重新确认失败：{}", mapped->error().message());
      s.attempts = saturating_inc(s.attempts);
      co_await back_off(s, o);
      continue;
    }

    Error lapsed(ErrorKind::TimedOut, "信令登记超时");
    auto starting = linkrill::signaling_start::start_signaling_client(s.node, pass, store, o.timings.signaling);
    auto bounded = linkrill::with_timeout(o.timings.loop.registration, std::move(starting), std::move(lapsed));
    auto registered = co_await unless_stopped(std::move(bounded), env.shutdown_wait);
    if (!registered) continue;
    if (!*registered) {
      s.attempts = saturating_inc(s.attempts);
      co_await back_off(s, o);
      continue;
    }
    s.link = std::move(**registered);
    s.online->store(true);
    core_logger()->info("信令登记成功");

    // The pass's own configuration is the reference: an edit made while the
    // registration ran then still counts as a change.
    ListenOutcome outcome = co_await listen(s, o, std::move(pass));
    // The link and the online flag are left as they are, for the caller to deal with once the loop
    // has returned.
    if (outcome.kind == ListenOutcome::Stop) continue;
    if (outcome.kind == ListenOutcome::ListenerEnded) {
      // A listener that ends during shutdown is treated as a stop: no warning, no back-off and no
      // new registration.
      if (env.shutdown_requested()) continue;
      if (outcome.error) core_logger()->warn("监听循环结束: {}", outcome.error->message());
      // Cleared before the link is closed, so the program does not report itself online while the
      // close takes its time.
      s.online->store(false);
      co_await close_link(s.link, o);
      co_await update_status(s, [](status::ServiceStatusData& d) { d.network_epoch = saturating_inc(d.network_epoch); });
      s.attempts = saturating_inc(s.attempts);
      core_logger()->warn("网络连接中断，退避后自动重连…");
      s.link.reset();
      co_await back_off(s, o);
      continue;
    }
    // A change: new caches, no mapping, no link, and at once a new pass.
    const uint64_t fresh = s.node->reset_network_caches();
    auto stopping = linkrill::node::stop_port_mapping(s.node);
    // Bounded, so a router that does not answer cannot hold up the reconnect; a mapping left
    // behind runs out with its lease.
    if (!co_await within(o.timings.loop.reconnect_step, std::move(stopping)))
      core_logger()->warn("网络切换映射撤销未完成，等待租约自然过期");
    s.online->store(false);
    co_await close_link(std::exchange(s.link, std::nullopt), o);
    co_await update_status(s, [](status::ServiceStatusData& d) { d.network_epoch = saturating_inc(d.network_epoch); });
    co_await update_status(s, [fresh](status::ServiceStatusData& d) { d.network_epoch = fresh; });
    // A change is not a failure: nothing is waited for here, and the next failure starts again
    // from the shortest delay.
    s.attempts = 0;
  }
}

}  // namespace corbel_gui
