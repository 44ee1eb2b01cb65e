/*
 * Makes a router mapping over PCP, NAT-PMP or UPnP, proves that it works and takes it down again.
 * The session picks the set-up by the type of the policy, then moves the new mapping into
 * confirmation, which either returns it or deletes it. What set-up records in the lease, such as
 * ports, nonces, gateway epoch and expiry, is what deletion later checks and sends, so the two
 * must change together. Errors travel back as Result values, and the deletion functions update the
 * mapping in place.
 */
#include "net/port_mapping/session.hpp"

#include <cstring>

#include <asio/this_coro.hpp>

#include "net/common/hash.hpp"
#include "net/common/task.hpp"
#include "net/port_mapping/failures.hpp"
#include "net/port_mapping/wait.hpp"

namespace linkrill::port_mapping {
namespace {

bool multicast_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes()[0];
  return b >= 224 && b <= 239;
}

// Turns lease seconds into clock time using the configured length of one second: 60 at 100 ms
// gives 6 s. With real seconds the largest 32-bit lease is about 4.3e18 ns, which still fits a
// signed 64-bit count.
Clock::duration units(std::uint64_t seconds, std::chrono::nanoseconds second) {
  return std::chrono::duration_cast<Clock::duration>(second * static_cast<std::int64_t>(seconds));
}

// A socket bound to the gateway's family and connected to it.
Result<std::unique_ptr<asio::ip::udp::socket>> connected_socket(const asio::any_io_executor& ex,
                                                                const Endpoint& gateway) {
  auto socket = std::make_unique<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  // The wildcard address must be of the gateway's family, or the bind fails. Port 0 lets the
  // system pick a free port.
  auto any = gateway.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                       : asio::ip::address(asio::ip::address_v6::any());
  socket->open(gateway.protocol(), ec);
  if (!ec) socket->bind(Endpoint(any, 0), ec);
  if (ec) return fail(Error::from_error_code(ec, "gateway socket bind failed"));
  // Connecting a UDP socket sends nothing. It fixes the route, so that local_endpoint reports a
  // real interface address instead of the wildcard, and limits reception to datagrams from the
  // gateway.
  socket->connect(gateway, ec);
  if (ec) return fail(Error::from_error_code(ec, "gateway socket connect failed"));
  return socket;
}

bool is_cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Half the granted lease, rounded down but at least one unit: 5 gives 2, and 1 or 0 gives 1.
// Without the minimum a tiny grant would be due for renewal at once.
Clock::duration renew_delay(std::uint32_t granted, std::chrono::nanoseconds second) {
  return units(std::max<std::uint32_t>(granted / 2, 1), second);
}

std::chrono::nanoseconds upnp_renewal_interval(std::uint32_t lease_seconds, std::chrono::nanoseconds second) {
  return second * static_cast<std::int64_t>(std::max<std::uint32_t>(lease_seconds / 2, 1));
}

// The expiry instant itself already counts as expired.
bool lease_expired(const GatewayLease& lease) { return lease.deleted || Clock::now() >= lease.expiry; }

// The owner nonce is drawn at random for each client and copied into its leases, so a lease made
// through another client does not match. Expiry is not looked at here; callers check it
// themselves.
Result<void> mapping_owned_check(const MappingClient& client, const GatewayLease& lease) {
  if (lease.owner_nonce != client.owner_nonce || lease.deleted)
    return refuse("mapping not owned by this client or already deleted");
  return {};
}

std::optional<Endpoint> upnp_lease_address(const UpnpLease& lease) {
  if (lease.deleted || Clock::now() >= lease.expiry) return std::nullopt;
  return lease.external_address;
}

// A gateway mapping also needs its candidate flag, which deletion clears before it sends anything,
// so an address being withdrawn is no longer reported. For UPnP the lease alone decides.
std::optional<Endpoint> live_mapped_address(const PortMapping& mapping) {
  if (const auto* u = std::get_if<UpnpMapping>(&mapping)) return upnp_lease_address(u->lease);
  const auto& g = std::get<GatewayMapping>(mapping);
  if (!g.candidate || g.lease.deleted || Clock::now() >= g.lease.expiry) return std::nullopt;
  return g.mapped;
}

asio::awaitable<Result<asio::ip::address_v4>> query_natpmp_public_address(MappingClient& client) {
  if (client.policy.protocol != GatewayProtocol::NatPmp) co_return refuse("public-address query is NAT-PMP only");
  const Endpoint gateway = client.policy.gateway.value_or(Endpoint{});
  std::vector<std::uint8_t> buffer(kGatewayReplyBuffer);
  // Each attempt sends the request again and gets its own deadline, so 2 attempts of 300 ms wait
  // about 600 ms at most.
  for (unsigned attempt = 0; attempt < client.policy.attempts; ++attempt) {
    auto [ec, sent] = co_await client.socket->async_send_to(asio::buffer(kNatPmpPublicAddressRequest),
                                                            gateway, use_tuple);
    (void)sent;
    if (ec) co_return fail(Error::from_error_code(ec, "gateway send failed"));
    const auto deadline = Clock::now() + client.policy.timeout;
    // Datagrams from another sender or that do not parse are skipped without moving the deadline,
    // so stray traffic cannot prolong an attempt.
    for (;;) {
      std::fill(buffer.begin(), buffer.end(), 0);
      auto got = co_await receive_until(*client.socket, buffer, deadline);
      if (!got) co_return fail(std::move(got).error());
      // Nothing received by the deadline ends only this attempt, while a socket error above ends
      // the whole query.
      if (!*got) break;
      auto [size, from] = **got;
      if (!same_endpoint_exact(from, gateway)) continue;
      auto address = natpmp_public_address_of(std::span<const std::uint8_t>(buffer.data(), size));
      if (!address) continue;
      auto v = address->to_uint();
      // A well-formed reply with an unusable address is final and is not retried.
      if (v == 0 || v == 0xffffffffu || address->to_bytes()[0] == 127 || multicast_v4(*address))
        co_return bad("invalid NAT-PMP public address");
      co_return *address;
    }
  }
  co_return fail(ErrorKind::TimedOut, "NAT-PMP public-address query timed out or returned invalid response");
}

asio::awaitable<Result<PortMapping>> create_gateway_mapping(const MappingPolicy& policy,
                                                            std::uint16_t node_port,
                                                            const MappingTimings& timings) {
  LR_CO_TRY_ASSIGN(Endpoint gateway, check_mapping_policy(policy));
  GatewayMapping m;
  m.timings = timings;
  MappingClient& client = m.client;
  LR_CO_TRY_ASSIGN(client.socket, connected_socket(co_await asio::this_coro::executor, gateway));
  asio::error_code ec;
  auto local = client.socket->local_endpoint(ec);
  if (ec) co_return fail(Error::from_error_code(ec, "gateway socket address unavailable"));
  // Read from the connected socket, because a PCP request has to carry the address from which the
  // gateway sees it coming.
  client.client_address = local.address();
  client.policy = policy;
  client.owner_nonce = random_array<12>();
  // A NAT-PMP mapping reply does not contain the public address, so it is fetched separately.
  // Doing this before the mapping request means that a failed query leaves nothing on the router.
  if (policy.protocol == GatewayProtocol::NatPmp) {
    LR_CO_TRY_ASSIGN(client.public_address, co_await query_natpmp_public_address(client));
  }
  if (node_port == 0) co_return refuse("internal UDP port must be nonzero");
  if (client.owned_ports.contains(node_port)) co_return refuse("internal port already has a client-owned lease");
  // This nonce identifies the mapping to a PCP gateway and is kept in the lease, since deletion
  // has to send the same one. It is separate from the owner nonce, which is only compared locally.
  const Nonce nonce = random_array<12>();
  std::optional<PcpRequestFields> pcp;
  if (policy.protocol == GatewayProtocol::Pcp) pcp = PcpRequestFields{client.client_address, nonce};
  // The node port is asked for as the external port too, but the gateway may grant another; the
  // lease and the mapped address take the port from the reply.
  LR_CO_TRY_ASSIGN(GatewayReply reply, co_await gateway_transaction(*client.socket, policy, node_port, node_port,
                                                                    policy.lease_seconds, pcp));
  client.owned_ports.insert(node_port);
  const auto now = Clock::now();
  GatewayLease& lease = m.lease;
  // Both times follow the granted lifetime, not the requested one. A grant of 4 at 100 ms per
  // second expires after 400 ms and is due for renewal after 200 ms.
  lease.expiry = now + units(reply.lifetime, timings.second);
  lease.renew_at = now + renew_delay(reply.lifetime, timings.second);
  std::optional<asio::ip::address> ip = reply.external_address;
  // PCP supplies the address in its reply; for NAT-PMP the one queried above fills in.
  if (!ip && client.public_address) ip = *client.public_address;
  if (!ip) co_return bad("gateway supplied no public address");
  lease.granted_lifetime = reply.lifetime;
  lease.gateway_epoch = reply.epoch;
  lease.external_port = reply.external_port;
  lease.internal_port = node_port;
  lease.nonce = nonce;
  lease.owner_nonce = client.owner_nonce;
  lease.reply_address = reply.external_address;
  m.mapped = Endpoint(*ip, reply.external_port);
  m.candidate = true;
  co_return PortMapping(std::move(m));
}

asio::awaitable<Result<PortMapping>> create_upnp_mapping(const UpnpSettings& settings,
                                                         std::uint16_t node_port,
                                                         const asio::ip::address_v4& internal,
                                                         std::uint8_t max_renewals,
                                                         const MappingTimings& timings) {
  LR_CO_TRY_ASSIGN(UpnpTarget target, check_upnp_service(settings));
  UpnpMapping m;
  m.timings = timings;
  m.renewal_interval = upnp_renewal_interval(target.lease_seconds, timings.second);
  m.renewals = max_renewals;
  // Checked before any traffic, because the router would forward to exactly this address and port.
  if (internal.to_uint() == 0 || multicast_v4(internal) || node_port == 0)
    co_return refuse("UPnP needs explicit IPv4 node address and bound UDP port");
  const Endpoint node(internal, node_port);
  {
    // Which interface faces the gateway: what a connected socket reports.
    Endpoint gw4 = target.gateway;
    auto probe = std::make_unique<asio::ip::udp::socket>(co_await asio::this_coro::executor);
    asio::error_code ec;
    probe->open(asio::ip::udp::v4(), ec);
    if (!ec) probe->bind(Endpoint(asio::ip::address_v4::any(), 0), ec);
    // Each step runs only if the one before succeeded, so the error reported below is the first
    // one. The probe socket closes at the end of this block.
    if (!ec) probe->connect(gw4, ec);
    Endpoint local;
    if (!ec) local = probe->local_endpoint(ec);
    if (ec) co_return fail(Error::from_error_code(ec, "UPnP interface check failed"));
    if (local.address() != asio::ip::address(internal))
      co_return refuse("UPnP node must be the local gateway-facing interface");
  }
  LR_CO_TRY_ASSIGN(SoapReply existing, co_await upnp_get_entry(target, node_port));
  const auto* fault = std::get_if<SoapFault>(&existing);
  // Only fault 714, no such entry, shows that the port is free. An existing entry refuses, and so
  // does any other fault, such as 713, because it leaves the port's state unknown.
  if (!fault || fault->code != 714) co_return refuse("refusing to overwrite existing or unverified UPnP mapping");
  // Asked before the entry is added, so an unusable external address ends set-up with nothing to
  // remove.
  LR_CO_TRY_ASSIGN(SoapReply ext, co_await upnp_soap_request(target, "GetExternalIPAddress", ""));
  if (std::holds_alternative<SoapFault>(ext)) co_return bad("UPnP external-address SOAP fault");
  LR_CO_TRY_ASSIGN(std::string ext_text, soap_arg(ext, "NewExternalIPAddress"));
  asio::error_code pec;
  auto ext_ip = asio::ip::make_address(ext_text, pec);
  if (pec) co_return bad("invalid UPnP external address text: " + ext_text);
  if (ext_ip.is_v4() ? (ext_ip.to_v4().to_uint() == 0 || ext_ip.to_v4().to_bytes()[0] == 127 ||
                        multicast_v4(ext_ip.to_v4()))
                     : (ext_ip.is_unspecified() || ext_ip.is_loopback() || ext_ip.to_v6().is_multicast()))
    co_return bad("invalid UPnP external address");
  LR_CO_TRY_ASSIGN(SoapReply added,
                   co_await upnp_soap_request(target, "AddPortMapping",
                                              upnp_add_args(node_port, node_port, internal, target.description,
                                                            target.lease_seconds)));
  if (const auto* f = std::get_if<SoapFault>(&added))
    co_return bad("UPnP AddPortMapping SOAP fault: " + std::to_string(f->code));
  m.lease.description = target.description;
  // The reply to the add carries no duration, so the requested lease is counted from the moment it
  // arrives.
  m.lease.expiry = Clock::now() + units(target.lease_seconds, timings.second);
  m.lease.external_address = Endpoint(ext_ip, node_port);
  m.lease.internal_client = node;
  // The entry is read back and compared with the node's address and port, so success does not rest
  // on the add reply alone.
  LR_CO_TRY_ASSIGN(SoapReply check, co_await upnp_get_entry(target, node_port));
  LR_CO_TRY(verify_upnp_entry(target, check, node));
  // Moved last, because the requests and checks above still use the target.
  m.target = std::move(target);
  co_return PortMapping(std::move(m));
}

asio::awaitable<Result<PortMapping>> confirm_mapping(PortMapping mapping, const SessionContext& ctx) {
  auto a = live_mapped_address(mapping);
  if (!a) co_return fail(ErrorKind::Other, "映射候选已失效");
  std::vector<Endpoint> seen;
  // Without a probe the list stays empty, which counts as unconfirmed and leads to deletion.
  if (ctx.probe) seen = co_await ctx.probe(ctx.confirmation_servers, ctx.timings.stun_attempt);
  // A session dropped by its budget deletes nothing: the grant runs out.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(cancelled_error());
  bool confirmed = false;
  for (const auto& s : seen) confirmed = confirmed || same_endpoint_exact(s, *a);
  // The epoch is compared after the probe, so a network change during the probe also rejects the
  // mapping. A missing epoch pointer is treated the same way.
  if (confirmed && ctx.epoch && node_network_epoch(*ctx.epoch) == ctx.epoch_at_setup) co_return mapping;
  (void)co_await delete_mapping(mapping);
  // The result of the deletion is dropped, so the caller gets this error whether or not the router
  // complied.
  co_return fail(ErrorKind::Other, "映射地址未由本节点同socket受控STUN确认或网络已变化");
}

asio::awaitable<Result<PortMapping>> mapping_session(const SessionPolicy& policy, const SessionContext& ctx) {
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Result<PortMapping> made = fail(ErrorKind::Other, "no mapping");
  if (const auto* upnp = std::get_if<UpnpSettings>(&policy)) {
    made = co_await create_upnp_mapping(*upnp, ctx.node_port, ctx.internal_ipv4, ctx.max_renewals, ctx.timings);
  } else {
    made = co_await create_gateway_mapping(std::get<MappingPolicy>(policy), ctx.node_port, ctx.timings);
  }
  if (!made) co_return fail(std::move(made).error());
  // Confirmation takes over the mapping, and with it the duty to delete it if the check fails.
  co_return co_await confirm_mapping(std::move(*made), ctx);
}

namespace {

asio::awaitable<Result<void>> delete_gateway(GatewayMapping& m) {
  // Cleared before the first wait, so the address stops being reported while the deletion is still
  // in flight.
  m.candidate = false;
  if (lease_expired(m.lease)) co_return Result<void>{};
  Result<void> result = mapping_owned_check(m.client, m.lease);
  // The clock can pass the expiry after the first check. From here that is an error, whereas a
  // lease already expired on entry counts as success.
  if (result && lease_expired(m.lease)) result = bad("expired lease deletion refused");
  if (result) {
    std::optional<PcpRequestFields> pcp;
    if (m.client.policy.protocol == GatewayProtocol::Pcp) pcp = PcpRequestFields{m.client.client_address, m.lease.nonce};
    // A requested lifetime of 0 is what asks the gateway to delete the mapping.
    auto reply = co_await gateway_transaction(*m.client.socket, m.client.policy, m.lease.internal_port,
                                              m.lease.external_port, 0, pcp);
    if (!reply) {
      result = fail(std::move(reply).error());
    } else {
      // For a lease on external port 41000, a PCP reply must name 41000, while NAT-PMP may also
      // answer 0, its usual value for a deletion.
      bool port_ok = reply->external_port == m.lease.external_port ||
                     (m.client.policy.protocol == GatewayProtocol::NatPmp && reply->external_port == 0);
      // A gateway epoch lower than the one in the lease means that the gateway has restarted its
      // count, so the reply is not accepted as being about this lease.
      if (port_ok && reply->epoch >= m.lease.gateway_epoch) {
        m.lease.deleted = true;
        m.client.owned_ports.erase(m.lease.internal_port);
      } else {
        result = bad("delete response does not match lease");
      }
    }
  }
  // Reached after success and failure alike. The lease now counts as expired, so a second deletion
  // returns success without sending anything.
  m.lease.expiry = Clock::now();
  co_return result;
}

asio::awaitable<Result<void>> delete_upnp(UpnpMapping& m) {
  if (!upnp_lease_address(m.lease)) co_return Result<void>{};
  auto foreign = [&] { return m.lease.description != m.target.description || !upnp_lease_address(m.lease); };
  if (foreign()) co_return bad("UPnP foreign/expired/deleted lease");
  const std::uint16_t port = m.lease.external_address.port();
  // UPnP deletion names only the port, with no nonce to tie it to this node. Reading the entry
  // first avoids removing one that another host has since put there.
  LR_CO_TRY_ASSIGN(SoapReply entry, co_await upnp_get_entry(m.target, port));
  LR_CO_TRY(verify_upnp_entry(m.target, entry, m.lease.internal_client));
  LR_CO_TRY_ASSIGN(SoapReply deleted, co_await upnp_soap_request(m.target, "DeletePortMapping", upnp_delete_args(port)));
  // On a fault the lease stays undeleted, so a later call tries again until it expires.
  if (std::holds_alternative<SoapFault>(deleted)) co_return bad("UPnP deletion SOAP fault");
  m.lease.deleted = true;
  co_return Result<void>{};
}

}  // namespace

// Anything that is not a gateway mapping is taken to be UPnP; a third alternative in the variant
// would make std::get throw here.
asio::awaitable<Result<void>> delete_mapping(PortMapping& mapping) {
  if (auto* g = std::get_if<GatewayMapping>(&mapping)) co_return co_await delete_gateway(*g);
  co_return co_await delete_upnp(std::get<UpnpMapping>(mapping));
}

}  // namespace linkrill::port_mapping
