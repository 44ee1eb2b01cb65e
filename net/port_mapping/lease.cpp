/*
 * Keeps a port mapping alive until a stop request, a network change or the end of its renewal
 * schedule, then withdraws its confirmation and deletes it. The lease task owns the mapping and
 * lends it by reference to the race of these three events, where the schedule picks the renewal
 * loop for the mapping's kind. Renewals update the lease in place, so later renewals and the final
 * deletion work from the same, current state.
 */
#include "net/port_mapping/lease.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "net/common/hash.hpp"
#include "net/common/task.hpp"
#include "net/port_mapping/failures.hpp"
#include "net/port_mapping/wait.hpp"

namespace linkrill::port_mapping {
namespace {

using namespace asio::experimental::awaitable_operators;

// Two absent addresses count as equal, which is the NAT-PMP case; one absent and one present do
// not.
bool same_reply_address(const std::optional<asio::ip::address>& a, const std::optional<asio::ip::address>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Each successful renewal moves renew_at, which the next pass reads again. Once the budget is used
// up, or at once if it is 0, the schedule just waits for the lease to expire.
asio::awaitable<Result<void>> gateway_schedule(GatewayMapping& m) {
  const std::uint8_t budget = m.client.policy.max_renewals;
  for (;;) {
    if (m.lease.renewals >= budget) co_return co_await sleep_until(m.lease.expiry);
    LR_CO_TRY(co_await sleep_until(m.lease.renew_at));
    auto renewed = co_await renew_mapping(m);
    if (!renewed) {
      // The mapping stops being a candidate before the error is returned.
      m.candidate = false;
      co_return renewed;
    }
  }
}

// Renews at a fixed interval, then waits two more before ending. With 2 renewals every 40 s, they
// fall at about 40 s and 80 s and the schedule ends at about 160 s.
asio::awaitable<Result<void>> upnp_schedule(UpnpMapping& m) {
  for (unsigned i = 0; i < m.renewals; ++i) {
    LR_CO_TRY(co_await sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(m.renewal_interval)));
    LR_CO_TRY(co_await renew_upnp_mapping(m));
  }
  co_return co_await sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(2 * m.renewal_interval));
}

asio::awaitable<Result<void>> schedule(PortMapping& mapping) {
  if (auto* g = std::get_if<GatewayMapping>(&mapping)) co_return co_await gateway_schedule(*g);
  co_return co_await upnp_schedule(std::get<UpnpMapping>(mapping));
}

// Completes once the epoch differs from `at_setup`, checking every `poll`.
asio::awaitable<Result<void>> watch_epoch(const NetworkEpoch& epoch, std::uint64_t at_setup,
                                          std::chrono::nanoseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (node_network_epoch(epoch) == at_setup) {
    timer.expires_after(poll);
    auto [ec] = co_await timer.async_wait(use_tuple);
    // Cancellation is returned as an error, so it does not look like an epoch change.
    if (ec) co_return fail(cancelled_error());
  }
  co_return Result<void>{};
}

std::chrono::nanoseconds epoch_poll_of(const PortMapping& mapping) {
  return std::visit([](const auto& m) { return m.timings.epoch_poll; }, mapping);
}

}  // namespace

asio::awaitable<Result<void>> renew_mapping(GatewayMapping& m) {
  MappingClient& c = m.client;
  GatewayLease& l = m.lease;
  // Ownership, expiry and budget are checked before anything is sent to the gateway.
  LR_CO_TRY(mapping_owned_check(c, l));
  if (lease_expired(l) || l.renewals >= c.policy.max_renewals)
    co_return bad("lease expired or renewal budget exhausted");
  std::optional<PcpRequestFields> pcp;
  // A renewal reuses the lease's nonce, because PCP uses it to recognise the owner of an existing
  // mapping.
  if (c.policy.protocol == GatewayProtocol::Pcp) pcp = PcpRequestFields{c.client_address, l.nonce};
  LR_CO_TRY_ASSIGN(GatewayReply reply, co_await gateway_transaction(*c.socket, c.policy, l.internal_port,
                                                                    l.external_port, c.policy.lease_seconds, pcp));
  // The gateway must confirm the same port and address. An epoch below the last one seen means it
  // may have lost its mappings; an equal one is accepted. On refusal the lease fields stay as they
  // were.
  if (reply.external_port != l.external_port || !same_reply_address(reply.external_address, l.reply_address) ||
      reply.epoch < l.gateway_epoch)
    co_return bad("mapping ownership/epoch changed; renewal refused");
  // Times count from the arrival of the reply. `timings.second` is the length of one lease second,
  // so a lifetime of 120 expires 120 such units from now.
  const auto now = Clock::now();
  l.granted_lifetime = reply.lifetime;
  l.gateway_epoch = reply.epoch;
  l.expiry = now + std::chrono::duration_cast<Clock::duration>(m.timings.second * static_cast<std::int64_t>(reply.lifetime));
  l.renew_at = now + renew_delay(reply.lifetime, m.timings.second);
  l.renewals++;
  // NAT-PMP mapping replies carry no address, so it is queried separately. The lease has been
  // extended and the renewal counted by now, even if this check fails.
  if (c.policy.protocol == GatewayProtocol::NatPmp) {
    auto pub = co_await query_natpmp_public_address(c);
    if (!pub || !m.mapped.address().is_v4() || m.mapped.address().to_v4() != *pub)
      co_return bad("NAT-PMP public address changed or query failed; candidate revoked");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> renew_upnp_mapping(UpnpMapping& m) {
  UpnpLease& l = m.lease;
  if (l.description != m.target.description || !upnp_lease_address(l) || l.renewals >= 8)
    co_return bad("UPnP lease not owned/live or renewal budget exhausted");
  const std::uint16_t port = l.external_address.port();
  // The entry is read and verified before AddPortMapping, so a mapping that now belongs to another
  // client is not overwritten, and again afterwards to confirm the result. The expiry moves only
  // after the second check; a failure before that leaves the old one.
  LR_CO_TRY_ASSIGN(SoapReply before, co_await upnp_get_entry(m.target, port));
  LR_CO_TRY(verify_upnp_entry(m.target, before, l.internal_client));
  LR_CO_TRY_ASSIGN(SoapReply added,
                   co_await upnp_soap_request(m.target, "AddPortMapping",
                                              upnp_add_args(port, l.internal_client.port(),
                                                            l.internal_client.address().to_v4(), m.target.description,
                                                            m.target.lease_seconds)));
  if (std::holds_alternative<SoapFault>(added)) co_return bad("UPnP renewal SOAP fault");
  LR_CO_TRY_ASSIGN(SoapReply after, co_await upnp_get_entry(m.target, port));
  LR_CO_TRY(verify_upnp_entry(m.target, after, l.internal_client));
  l.expiry = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                m.timings.second * static_cast<std::int64_t>(m.target.lease_seconds));
  l.renewals++;
  co_return Result<void>{};
}

asio::awaitable<LeaseOutcome> maintain_lease(PortMapping& mapping, MappingStopReceiver& stop,
                                             const NetworkEpoch& epoch, std::uint64_t epoch_at_setup) {
  // Events already present are examined from a random starting point, so
  // neither is favoured; later ones are taken in the order they complete.
  const bool stop_first = random_array<1>()[0] & 1;
  for (int i = 0; i < 2; ++i) {
    if ((i == 0) == stop_first) {
      if (stop.try_recv()) co_return StopRequested{};
    } else if (node_network_epoch(epoch) != epoch_at_setup) {
      co_return NetworkChanged{};
    }
  }
  // The first event wins; the others, a renewal in flight included, are
  // cancelled and awaited before this returns.
  auto r = co_await (stop.recv() || watch_epoch(epoch, epoch_at_setup, epoch_poll_of(mapping)) || schedule(mapping));
  // The index follows the order of the operands above: stop, epoch, schedule. Reordering them
  // means changing these cases too.
  switch (r.index()) {
    case 0:
      co_return StopRequested{};
    case 1:
      co_return NetworkChanged{};
    default:
      co_return ScheduleEnded{std::move(std::get<2>(r))};
  }
}

// Takes the mapping by value, so it lives in the coroutine frame for as long as the references
// passed to maintain_lease and delete_mapping are in use. A null epoch skips the upkeep and goes
// straight to withdrawal and deletion.
asio::awaitable<Result<void>> run_lease_task(PortMapping mapping, MappingStopReceiver stop,
                                             std::shared_ptr<const NetworkEpoch> epoch,
                                             std::uint64_t epoch_at_setup, MappingConfirmationGuard guard) {
  std::optional<Error> first;
  if (epoch) {
    auto outcome = co_await maintain_lease(mapping, stop, *epoch, epoch_at_setup);
    if (auto* ended = std::get_if<ScheduleEnded>(&outcome); ended && !ended->result)
      first = std::move(ended->result).error();
  }
  // Withdrawn before the deletion, so the address is no longer published while the router entry is
  // being removed.
  drop_mapping_confirmation(std::move(guard));
  auto deleted = co_await delete_mapping(mapping);
  // Deletion is attempted whatever ended the upkeep, but a schedule error takes precedence over
  // the deletion's own result.
  if (first) co_return fail(std::move(*first));
  co_return deleted;
}

}  // namespace linkrill::port_mapping
