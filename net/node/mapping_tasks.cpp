/*
 * Gives a node at most one router port mapping at a time, kept in a slot that start and stop both
 * reach through an asynchronous lock. Starting checks the configuration, ends the old lease task,
 * clears the confirmed address, then runs the set-up session under a time budget, records the
 * resulting address and hands the mapping to a new lease task. Stopping clears the address and
 * waits for that task. One epoch number, read before set-up, ties the session, the recorded
 * address and the lease task to the same network.
 */
#include "net/node/mapping_tasks.hpp"

#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/node/node_log.hpp"
#include "net/port_mapping/lease.hpp"
#include "net/port_mapping/stun_confirmation.hpp"

namespace linkrill::node {

namespace {

// Clamped at zero so callers never see a negative duration: an end 5 s in the past gives 0, not -5
// s.
std::chrono::nanoseconds left_until(port_mapping::Clock::time_point end) {
  const auto now = port_mapping::Clock::now();
  if (end <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - now);
}

// A lease task whose own failure is an ordinary end; only a fault or an
// abort makes its handle report an error.
Task<void> lease_task(port_mapping::PortMapping mapping, port_mapping::MappingStopReceiver stop,
                      std::shared_ptr<const port_mapping::NetworkEpoch> epoch, std::uint64_t at_setup,
                      port_mapping::MappingConfirmationGuard guard) {
  auto r = co_await port_mapping::run_lease_task(std::move(mapping), std::move(stop), std::move(epoch), at_setup,
                                                 std::move(guard));
  if (!r) logger()->warn("端口映射租约任务结束: {}", r.error().message());
}

// Under the slot's lock: stops the stored lease task and waits for its end.
Task<Result<void>> end_lease_task(PeerNode::MappingTaskSlot& slot) {
  // The handle is taken out under the short inner lock and joined outside it; only the slot's
  // asynchronous lock may be held across the wait. The slot reads as empty from here on, even if
  // the join reports an error.
  auto running = slot.running.with([](auto& t) { return std::exchange(t, std::nullopt); });
  if (!running) co_return Result<void>{};
  (void)running->stop.send(true);
  auto ended = co_await running->task.join();
  if (!ended) co_return std::unexpected(std::move(ended).error().context(std::string(kTextLeaseTaskFailed)));
  co_return Result<void>{};
}

// What the session needs once mapping is known to be wanted. For a MappingPolicy, `internal` keeps
// its default value; only the UPnP plan supplies an address.
struct Plan {
  port_mapping::SessionPolicy policy;
  asio::ip::address_v4 internal;
};

// Separates three outcomes: an error for a configuration that fails its check, an empty optional
// for one that is absent or disabled, and a plan otherwise. The caller treats empty as success
// without a mapping.
Result<std::optional<Plan>> mapping_plan(const std::optional<config::PortMappingConfig>& config) {
  if (!config) return std::optional<Plan>();
  LR_TRY_ASSIGN(auto plan, config::check_port_mapping_config(*config));
  if (const auto* p = std::get_if<port_mapping::MappingPolicy>(&plan)) {
    if (p->enabled) return std::optional<Plan>(Plan{*p, {}});
  } else if (const auto* u = std::get_if<config::UpnpMappingPlan>(&plan)) {
    if (u->settings.enabled) return std::optional<Plan>(Plan{u->settings, u->internal_ip});
  }
  return std::optional<Plan>();
}

}  // namespace

// Turns either kind of mapping into remaining lease time. A gateway mapping without a candidate
// counts as ended whatever its lease says, so it gives zero too.
std::chrono::nanoseconds mapping_round_deadline(const port_mapping::PortMapping& mapping) {
  if (const auto* u = std::get_if<port_mapping::UpnpMapping>(&mapping)) {
    if (u->lease.deleted) return std::chrono::nanoseconds(0);
    return left_until(u->lease.expiry);
  }
  const auto& g = std::get<port_mapping::GatewayMapping>(mapping);
  if (!g.candidate || g.lease.deleted) return std::chrono::nanoseconds(0);
  return left_until(g.lease.expiry);
}

Task<Result<void>> start_port_mapping(std::shared_ptr<PeerNode> node, std::optional<config::PortMappingConfig> config,
                                      MappingTaskTiming timing) {
  // Runs before the lock is taken and before the old task is touched, so an error here returns
  // with nothing changed.
  LR_CO_TRY_ASSIGN(auto plan, mapping_plan(config));
  auto& slot = node->mapping_task();
  LR_CO_TRY_ASSIGN(auto held, co_await slot.lock.lock());
  // The old task's outcome does not matter to its replacement.
  (void)co_await end_lease_task(slot);
  // Cleared only after the old task has ended, and before the empty-plan return, so a disabled
  // mapping also loses its address. Each later failure leaves the node without a mapping.
  node->confirmed_mapping_slot()->clear();
  if (!plan) co_return Result<void>{};

  // The node's general STUN servers never confirm a mapping.
  auto servers = node->mapping_confirm_servers();
  if (servers.empty()) co_return fail(ErrorKind::InvalidInput, std::string(kTextNoConfirmServers));
  // Read once, ahead of the waits. If the network changes from epoch 1 to 2 during set-up, the
  // address is recorded under 1 and confirmed_mapping() ignores it.
  const std::uint64_t epoch = node->current_network_epoch();
  LR_CO_TRY_ASSIGN(std::uint16_t port, node->demux_local_port());

  port_mapping::SessionContext ctx;
  ctx.node_port = port;
  ctx.internal_ipv4 = plan->internal;
  ctx.probe = port_mapping::stun_confirmation_probe(node->demux());
  ctx.confirmation_servers = std::move(servers);
  ctx.epoch = node->network_epoch();
  ctx.epoch_at_setup = epoch;
  ctx.max_renewals = config->max_renewals;
  ctx.timings = timing.timings;
  // The configured seconds are scaled by `timings.second`, which lets tests shrink them: 2 session
  // seconds at 50 ms each give a budget of 100 ms.
  const auto budget = timing.timings.second * static_cast<std::int64_t>(config->session_seconds);
  auto made = co_await with_timeout(budget, port_mapping::mapping_session(plan->policy, ctx),
                                    Error(ErrorKind::TimedOut, std::string(kTextSetupBudget)));
  if (!made) co_return std::unexpected(std::move(made).error());

  // The session may succeed and its mapping still be gone by now, so the address is asked for
  // again before anything is recorded.
  auto mapped = port_mapping::live_mapped_address(*made);
  if (!mapped) co_return fail(ErrorKind::Other, std::string(kTextMappingGone));
  node->confirmed_mapping_slot()->set({*mapped, epoch, port_mapping::Clock::now() + mapping_round_deadline(*made)});

  auto [stop_tx, stop_rx] = port_mapping::MappingStopSignal::make();
  // The slot's lock is still held, so no stop can slip in between spawning the task and storing
  // its handle. The guard carries the same epoch as the record set above.
  auto task = linkrill::spawn(node->executor(),
                              lease_task(std::move(*made), std::move(stop_rx), node->network_epoch(), epoch,
                                         port_mapping::MappingConfirmationGuard(node->confirmed_mapping_slot(), epoch)));
  PeerNode::MappingTask running{std::move(task), std::move(stop_tx)};
  slot.running.with([&](auto& t) { t.emplace(std::move(running)); });
  co_return Result<void>{};
}

Task<Result<void>> stop_port_mapping(std::shared_ptr<PeerNode> node) {
  // Cleared before waiting for the lock, so readers lose the address at once even while a start
  // holds it.
  node->confirmed_mapping_slot()->clear();
  auto& slot = node->mapping_task();
  LR_CO_TRY_ASSIGN(auto held, co_await slot.lock.lock());
  co_return co_await end_lease_task(slot);
}

}  // namespace linkrill::node
