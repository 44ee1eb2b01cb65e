/*
 * Runs one round of a punched connection from the initiating side. client_signal_session gets the
 * link a dispatcher and passes its link id and v2 flag to run_initiator_round, which settles
 * signed or legacy mode, registers a punch session, sends the offer and waits for Ready. The role
 * in Ready then decides between waiting for a dial-in and racing dials. Order matters: the session
 * exists before the offer goes out, and the dial-in wait or probe watch before Go, so an answer
 * finds its receiver in place. Rounds share the node's route table, address cache and network
 * epoch.
 */
#include "net/client/initiator.hpp"

#include <algorithm>

#include <spdlog/fmt/fmt.h>

#include "net/common/hash.hpp"
#include "net/common/log.hpp"
#include "net/demux/demux.hpp"
#include "net/common/timeout.hpp"
#include "net/proto/signed_control.hpp"
#include "net/punch/race.hpp"
#include "net/puncher/nomination.hpp"
#include "net/signaling/reliable.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::client {

namespace {

using proto::Request;
using proto::Response;
using puncher::PunchMsg;

// The logger is looked up on the first call and kept; initialising a function-local static is
// thread-safe, so callers need no setup.
const std::shared_ptr<spdlog::logger>& punch_logger() {
  static const auto l = log::get(kPunchLogTarget);
  return l;
}

// Tests against max - b before adding, because unsigned addition would wrap: with a = max - 5 and
// b = 30000 the result is max, where a wrapped sum would give an expiry long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool keeps(const node::SocketAddr& addr, FamilyFilter filter) {
  if (filter == FamilyFilter::Any) return true;
  // For Ipv4 the right side is false, so an address stays exactly when it is not native IPv6; for
  // Ipv6 it is true and the test turns round.
  return stun::is_native_ipv6(addr) == (filter == FamilyFilter::Ipv6);
}

void filter_wire(std::vector<puncher::WireSocketAddr>& list, FamilyFilter filter) {
  std::erase_if(list, [&](const puncher::WireSocketAddr& a) { return !keeps(puncher::from_wire_addr(a), filter); });
}

// Parameters are taken by value so that the coroutine frame owns them while the send is suspended.
Task<Result<void>> send_signed(PunchMsg message, std::shared_ptr<node::PeerNode> node, signaling::SignalingLink link,
                               RoundState state, bool link_v2, InitiatorTiming timing) {
  // One clock reading serves creation, expiry and the check below, so the envelope is judged at
  // the same instant it was stamped with.
  const std::uint64_t now = node->unix_now();
  auto envelope = puncher::new_punch_envelope(state.session_id, state.round, state.network_epoch, now, std::move(message));
  // With now = 1000000 and the default 30000 ms this gives 1030000. It is set before the typed
  // candidates are built, since they carry the same expiry.
  envelope.expires_at_ms = saturating_add(now, timing.signal_ttl_ms);
  if (const auto* offer = envelope.message.get<PunchMsg::Candidates>())
    envelope.typed_candidates = node_typed_candidates(*node, offer->info, state.network_epoch, envelope.expires_at_ms);
  // The receiver's rules, applied to a copy before anything leaves.
  auto checked = envelope;
  LR_CO_TRY(punch_session::check_typed_candidates(checked, now));
  // Tested after the candidate check, so a bad offer reports its own error even on a link without
  // v2.
  if (!link_v2) co_return fail(ErrorKind::Unsupported, std::string(kTextV2NeedsReliable));
  co_return co_await punch::send_signed_punch(*node, std::move(link), state.peer, envelope, timing.signal_ttl_ms,
                                             timing.rpc);
}

}  // namespace

std::string punch_signal_id(const RoundState& state) {
  return punch::punch_signal_id(state.session_id, state.round, state.network_epoch);
}

std::vector<puncher::TypedCandidate> node_typed_candidates(const node::PeerNode& node,
                                                           const puncher::CandidateInfo& info,
                                                           std::uint64_t network_epoch, std::uint64_t expires_at_ms) {
  return puncher::typed_candidates(info, node::local_interface_addresses(), node.confirmed_mapping(), network_epoch,
                                   expires_at_ms);
}

Task<Result<void>> send_signal_via_carrier(PunchMsg message, std::shared_ptr<node::PeerNode> node,
                                           signaling::SignalingLink link, RoundState state, bool link_v2,
                                           InitiatorTiming timing) {
  // No mode is passed in: the session id in state decides, and run_initiator_round fills it in
  // only for a signed round.
  if (state.signed_round())
    co_return co_await send_signed(std::move(message), std::move(node), std::move(link), std::move(state), link_v2,
                                   std::move(timing));
  co_return co_await punch::send_legacy_punch(link, state.peer, std::move(message), timing.rpc);
}

// routes_ marks ownership of the table entry. Taking it leaves the source null, so its destructor
// releases nothing, while the copied queue_ still refers to the same channel.
ReverseDialWait::ReverseDialWait(ReverseDialWait&& o) noexcept
    : key_(std::move(o.key_)), queue_(o.queue_), routes_(std::exchange(o.routes_, nullptr)) {}

ReverseDialWait& ReverseDialWait::operator=(ReverseDialWait&& o) noexcept {
  // Without this test a self-move would close the very channel it is meant to keep.
  if (this != &o) {
    // The old wait goes first, while key_ still names its entry; after the overwrite nothing could
    // find that entry again.
    release();
    key_ = std::move(o.key_);
    queue_ = o.queue_;
    routes_ = std::exchange(o.routes_, nullptr);
  }
  return *this;
}

void ReverseDialWait::release() {
  // Emptying routes_ makes a second call do nothing, so an explicit release followed by the
  // destructor is fine.
  auto routes = std::exchange(routes_, nullptr);
  if (!routes) return;
  // Closed first: a newer wait for the key has an open queue, so the closed
  // entry that goes can only be this one (or one already over).
  queue_.close();
  routes->with([&](node::RouteTable& table) {
    auto it = table.find(key_);
    if (it != table.end() && it->second.is_closed()) table.erase(it);
  });
}

Result<ReverseDialWait> register_reverse_dial_wait(node::PeerNode& node, std::string key) {
  node::IncomingRoute queue(1);
  const auto& routes = node.incoming_routes();
  // Lookup and insertion share one with() call, so two callers with the same key cannot both find
  // it free.
  const bool inserted = routes->with([&](node::RouteTable& table) {
    auto it = table.find(key);
    // A closed entry counts as free. insert_or_assign then replaces it, where a plain insert would
    // leave the closed queue in place.
    if (it != table.end() && !it->second.is_closed()) return false;
    table.insert_or_assign(key, queue);
    return true;
  });
  if (!inserted) return fail(ErrorKind::AlreadyExists, std::string(kTextReverseWaitTaken));
  return ReverseDialWait(std::move(key), std::move(queue), routes);
}

// The wait is borrowed and must outlive this task. A timeout does not release it; the entry goes
// when the caller's ReverseDialWait is released or destroyed.
Task<Result<node::ConnectionPtr>> connect_step_timeout(ReverseDialWait& wait, std::chrono::nanoseconds limit) {
  LR_CO_TRY_ASSIGN(auto received,
                   co_await with_timeout(limit, wait.recv(), Error(ErrorKind::TimedOut, std::string(kTextDialInTimeout))));
  if (!received) co_return fail(ErrorKind::Closed, std::string(kTextDialInClosed));
  co_return std::move(*received);
}

bool remote_is_ipv6(const quic::Connection& connection) { return stun::is_native_ipv6(connection.remote_address()); }

Result<void> keep_incoming_route(node::PeerNode& node, node::AdmissionWindow registration,
                                 std::chrono::nanoseconds hold) {
  // The lambda captures nothing on purpose: parameters are moved into the coroutine frame, whereas
  // captures would live in the closure, which is gone once this function returns.
  auto keep = [](node::AdmissionWindow held, std::chrono::nanoseconds hold) -> Task<void> {
    (void)co_await sleep_for(hold);
    // Reached even when the sleep fails, since its result is dropped.
    held.release();
  };
  LR_TRY(node.spawn_owned_task(keep(std::move(registration), hold)));
  return {};
}

// Both lists are filtered, or a predicted address of the other family would still travel in the
// offer.
void apply_family_filter(puncher::CandidateInfo& info, FamilyFilter filter) {
  filter_wire(info.candidates, filter);
  filter_wire(info.predicted, filter);
}

std::vector<node::SocketAddr> apply_family_filter(std::vector<node::SocketAddr> addrs, FamilyFilter filter) {
  std::erase_if(addrs, [&](const node::SocketAddr& a) { return !keeps(a, filter); });
  return addrs;
}

Task<Result<RoundMode>> settle_round_mode(std::shared_ptr<node::PeerNode> node, signaling::SignalingLink link,
                                          bool link_v2, std::string peer, punch_session::SessionId session_id,
                                          InitiatorTiming timing) {
  // This refers to the node's shared set, so each contains() below sees what the dispatcher adds
  // while this coroutine sleeps; the answer reaches it in no other way.
  const auto& known = node->nominating_peers();
  if (link_v2 && !known->contains(peer)) {
    LR_CO_TRY_ASSIGN(auto query,
                     dispatch::seal_capability(node->identity(), peer, session_id, node->current_network_epoch(),
                                               dispatch::kCapabilityQuery,
                                               saturating_add(node->unix_now(), timing.signal_ttl_ms)));
    LR_CO_TRY_ASSIGN(auto status, co_await signaling::reliable_send_https(link, std::move(query.bytes), peer,
                                                                          std::move(query.id), timing.signal_ttl_ms,
                                                                          timing.rpc));
    LR_CO_TRY(punch::check_send_status(status));
    // The dispatcher enters the peer once it has verified the signed answer.
    const auto give_up = std::chrono::steady_clock::now() + timing.capability_wait;
    // The steady clock keeps wall clock changes from stretching the wait; the defaults allow about
    // 100 looks (2 s at 20 ms). Running out is no error here: the peer just counts as unverified
    // below.
    while (!known->contains(peer) && std::chrono::steady_clock::now() < give_up)
      LR_CO_TRY(co_await sleep_for(timing.capability_poll));
  }
  // Asked afresh, so it covers both a peer known from the start and one that has just answered.
  if (known->contains(peer)) {
    // A peer that has proved it signs is not moved back to unsigned controls because the link at
    // hand lacks v2.
    if (!link_v2) co_return fail(ErrorKind::PermissionDenied, std::string(kTextDowngradeRefused));
    co_return RoundMode::Signed;
  }
  // An unverified peer, including one that left the query unanswered, gets a legacy round only if
  // the link can carry it and the node's switch is on at this moment.
  if (!signaling::carries_legacy(link) || !node->legacy_enabled()->load())
    co_return fail(ErrorKind::PermissionDenied, std::string(kTextLegacyDisabled));
  punch_logger()->warn(kTextLegacyWarning);
  co_return RoundMode::Legacy;
}

namespace {

// Waits for the server's Ready on the round's inbox.
Task<Result<PunchMsg::Ready>> wait_ready(punch_session::PunchSession& session, std::chrono::nanoseconds limit) {
  LR_CO_TRY_ASSIGN(auto message,
                   co_await with_timeout(limit, session.recv(), Error(ErrorKind::TimedOut, std::string(kTextReadyTimeout))));
  if (!message) co_return fail(ErrorKind::Closed, std::string(kTextRouteClosed));
  // Only one message is read: anything other than Ready ends the round instead of being skipped.
  auto* ready = message->get<PunchMsg::Ready>();
  if (ready == nullptr) co_return fail(ErrorKind::InvalidData, std::string(kTextExpectedReady));
  co_return std::move(*ready);
}

}  // namespace

Task<Result<node::ConnectionPtr>> run_initiator_round(std::shared_ptr<node::PeerNode> node,
                                                      signaling::SignalingLink link, std::uint64_t link_id,
                                                      bool link_v2, std::string peer,
                                                      punch_session::SessionId session_id, std::uint32_t round,
                                                      FamilyFilter filter, InitiatorTiming timing) {
  // Done first, because the capability lookup, session key, address cache and admission window all
  // use this form of the peer's name.
  peer = node::fingerprint_key(peer);
  LR_CO_TRY_ASSIGN(const RoundMode mode, co_await settle_round_mode(node, link, link_v2, peer, session_id, timing));

  RoundState state{peer};
  // Starts as the legacy key; a signed round then overwrites the same three values in state and
  // key, so its envelopes and its inbox agree.
  punch_session::PunchSessionKey key = punch_session::PunchSessionKey::legacy(peer, link_id);
  if (mode == RoundMode::Signed) {
    state.session_id = session_id;
    state.network_epoch = node->current_network_epoch();
    state.round = round;
    key.session_id = state.session_id;
    key.network_epoch = state.network_epoch;
    key.round = state.round;
  }
  // Read separately because state.network_epoch stays zero in a legacy round, and the comparison
  // at the end applies to both modes.
  const std::uint64_t epoch_at_start = node->current_network_epoch();
  LR_CO_TRY_ASSIGN(auto session, punch_session::register_punch_session(node->punch_sessions(), key));

  LR_CO_TRY_ASSIGN(auto own, co_await node::gather_candidates(node, link, timing.gather));
  node::restrict_to_loopback(*node, own);
  apply_family_filter(own, filter);
  // Predicted addresses alone do not suffice. A node with only IPv4 candidates under an Ipv6
  // filter stops here, before the peer has been sent an offer.
  if (own.candidates.empty()) co_return fail(ErrorKind::NotFound, std::string(kTextNoFamilyCandidate));

  PunchMsg offer{PunchMsg::Candidates{own}};
  LR_CO_TRY(co_await send_signal_via_carrier(std::move(offer), node, link, state, link_v2, timing));

  LR_CO_TRY_ASSIGN(auto ready, co_await wait_ready(session, timing.ready_wait));
  // The count comes from the peer, so it is checked before the lists are converted, cached and
  // dialled.
  LR_CO_TRY(punch_session::check_candidate_count(ready.info));
  node::restrict_to_loopback(*node, ready.info);
  auto server_candidates = punch::from_wire(ready.info.candidates);
  auto server_predicted = punch::from_wire(ready.info.predicted);
  // Cached before the family filter, so both families are kept; an empty Ready also replaces the
  // peer's earlier entry.
  node->peer_address_cache().with([&](node::PeerNode::AddressCache& cache) {
    cache[peer] = {server_candidates, server_predicted};
  });

  if (server_candidates.empty()) co_return fail(ErrorKind::NotFound, std::string(kTextPeerNoCandidates));
  // Opened before Go, since the server may act as soon as that arrives.
  node::AdmissionWindow route = node->open_admission_window(peer);
  std::optional<puncher::NominationTicket> ticket;
  std::optional<ReverseDialWait> reverse;
  // Role One makes this side wait for the server's dial; with any other role this side dials.
  if (ready.role == puncher::PunchRole::One) {
    // A legacy wait is filed under the peer itself, so a second one at the same time fails with
    // AlreadyExists; a signed wait uses the key of its ticket.
    std::string wait_key = peer;
    if (mode == RoundMode::Signed) {
      LR_CO_TRY_ASSIGN(auto issued, puncher::issue_nomination_ticket(node->nomination_tickets(), peer,
                                                                     state.session_id, state.round,
                                                                     state.network_epoch, 1, node->unix_now()));
      wait_key = issued.key();
      // Moved to the outer optional so that the ticket lives until the round returns; a local
      // would end with this block, before the server dials in.
      ticket.emplace(std::move(issued));
    }
    LR_CO_TRY_ASSIGN(auto registered, register_reverse_dial_wait(*node, std::move(wait_key)));
    reverse.emplace(std::move(registered));
    node->ensure_serving_task();
  }

  // From Go on the server probes us: an address its probes come from is
  // dialled without waiting for its turn in the race.
  auto dial_list = apply_family_filter(node::interleave_candidates(server_candidates, server_predicted, std::nullopt),
                                       filter);
  std::shared_ptr<const demux::ProbeWatch> heard;
  // Watched only when this side dials; in a reverse round heard stays null and is not used.
  if (!reverse) heard = node->demux()->watch_probes(dial_list);
  PunchMsg go{PunchMsg::Go{}};
  LR_CO_TRY(co_await send_signal_via_carrier(std::move(go), node, link, state, link_v2, timing));

  // The probes keep our router's mappings towards the server open while
  // the connection is made; they stop with the round.
  ScopedTask<void> probes(spawn(node->executor(), punch::probe_window(dial_list, node->demux(), timing.probe)));

  node::ConnectionPtr connection;
  // The race's attempts belong to the round and end with it.
  TaskSet<void> attempts(node->executor());
  if (reverse) {
    LR_CO_TRY_ASSIGN(connection, co_await connect_step_timeout(*reverse, timing.connect_step));
  } else {
    auto targets = node::filter_candidate_addr(dial_list);
    // The list can be empty although the server sent candidates, once the family filter and the
    // dial filter have run. A reverse round skips this test, as it dials nothing.
    if (targets.empty()) co_return fail(ErrorKind::NotFound, std::string(kTextNothingToDial));
    LR_CO_TRY_ASSIGN(connection, co_await punch::race_connections(std::move(targets), peer, node->endpoint(),
                                                                  attempts, timing.race, std::move(heard)));
    punch_logger()->info("直连成功（对端 {}，远端 {}）", peer.substr(0, 16),
                         stun::socket_addr_text(connection->remote_address()));
    // Only the dialling side nominates, and the connection is not returned until that succeeds.
    if (mode == RoundMode::Signed) {
      punch::NominationTarget target{peer, state.session_id, state.network_epoch, state.round, 0};
      LR_CO_TRY(co_await punch::nominate_winner(connection, node->identity(), std::move(target), timing.nomination));
    }
  }

  // If the epoch was 7 at the start and is 8 now, the connection was made across a network change
  // and is given up. It is closed explicitly so that the close carries the code and reason.
  if (node->current_network_epoch() != epoch_at_start) {
    connection->close(kRoundCloseCode, kReasonEpochChanged);
    co_return fail(ErrorKind::Other, std::string(kTextNetworkChanged));
  }
  // The window moves into a task that outlives this function. If the node cannot take that task,
  // the round fails even though the connection was made.
  LR_CO_TRY(keep_incoming_route(*node, std::move(route), timing.keep_route));
  co_return connection;
}

Task<Result<node::ConnectionPtr>> client_signal_session(std::shared_ptr<node::PeerNode> node,
                                                        signaling::SignalingLink link, std::string peer,
                                                        punch_session::SessionId session_id, std::uint32_t round,
                                                        FamilyFilter filter, InitiatorTiming timing) {
  dispatch::LinkPolicy policy;
  policy.capabilities = dispatch::CapabilityRule::Strict;
  policy.rpc = timing.rpc;
  policy.dispatch = timing.dispatch;
  // Node and link are passed as copies here because the round below still needs them; only the
  // last call moves them.
  LR_CO_TRY_ASSIGN(auto settled, co_await dispatch::ensure_link_dispatcher(node, link, std::move(policy)));
  co_return co_await run_initiator_round(std::move(node), std::move(link), settled.link_id, settled.v2_enabled,
                                         std::move(peer), session_id, round, filter, std::move(timing));
}

}  // namespace linkrill::client
