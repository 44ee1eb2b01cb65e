/*
 * Works a punch request through on the node that received it. Both roles share the first half:
 * gather candidates, choose a role, admit the peer, send a Ready, wait for Go and start probing.
 * The waiting role then holds its admission window, and its ticket if it has one, until the peer
 * nominates or time runs out. The dialling role races, nominates if the request is reliable, and
 * passes the connection to a serving task. The network epoch read at the start is compared again
 * after the gathering, the Go and the dial, so that work from a changed network is dropped.
 */
#include "net/punch/listen.hpp"

#include <optional>

#include "net/common/hash.hpp"
#include "net/common/log.hpp"
#include "net/demux/demux.hpp"
#include "net/common/timeout.hpp"
#include "net/punch/punch_log.hpp"
#include "net/proto/signed_control.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/puncher/nomination.hpp"
#include "net/signaling/reliable.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::punch {

namespace {

using puncher::CandidateInfo;
using puncher::PunchMsg;
using puncher::PunchRole;

Task<Result<void>> send_v2_ready(const node::PunchTaskInputs& in, PunchMsg ready, const rpc::RpcTiming& timing) {
  const auto& key = in.request.key;
  const auto& node = *in.node;
  auto env = puncher::new_punch_envelope(key.session_id, key.round, key.network_epoch, node.unix_now(), std::move(ready));
  // Points into the message now held by env; ready itself has been moved from and must not be read
  // again.
  const auto& info = env.message.get<PunchMsg::Ready>()->info;
  env.typed_candidates = puncher::typed_candidates(info, node::local_interface_addresses(), node.confirmed_mapping(),
                                                  key.network_epoch, env.expires_at_ms);
  // Applies the envelope check to our own message before it is signed and sent, so a bad candidate
  // list ends the request here.
  LR_CO_TRY(punch_session::check_typed_candidates(env, node.unix_now()));
  if (!in.v2_enabled) co_return fail(ErrorKind::Unsupported, std::string(kTextV2NeedsReliable));
  co_return co_await send_signed_punch(node, in.link, key.peer, env, kReadyTtlMs, timing);
}

// Two layers can fail: with_timeout supplies the timeout error, while an empty optional from recv
// means the session was closed. A message other than Go ends the request at once instead of being
// skipped.
Task<Result<void>> wait_for_go(punch_session::PunchSession& session, std::chrono::nanoseconds limit) {
  auto next = co_await with_timeout(limit, session.recv(), Error(ErrorKind::TimedOut, std::string(kTextGoTimedOut)));
  LR_CO_TRY_ASSIGN(std::optional<PunchMsg> msg, std::move(next));
  if (!msg) co_return fail(ErrorKind::Closed, std::string(kTextRouteClosed));
  if (!msg->is<PunchMsg::Go>()) co_return fail(ErrorKind::InvalidData, std::string(kTextExpectedGo));
  co_return Result<void>{};
}

Error changed(std::string_view text) { return Error(ErrorKind::Other, std::string(text)); }

}  // namespace

Task<Result<void>> handle_punch_request(node::PunchTaskInputs in, ListenTiming timing) {
  const auto node = in.node;
  const auto& key = in.request.key;
  // Taken before the first suspension, so a network change during any later wait shows up as a
  // different number.
  const std::uint64_t epoch = node->current_network_epoch();
  LR_CO_TRY(punch_session::check_candidate_count(in.request.info));

  LR_CO_TRY_ASSIGN(CandidateInfo local, co_await node::gather_candidates(node, in.link, timing.gather));
  if (node->current_network_epoch() != epoch) co_return std::unexpected(changed(kTextGatherNetworkChanged));

  // Must run before local is moved into the Ready below.
  const PunchRole role = puncher::listener_role(local, in.request.info);
  const bool dial = role == PunchRole::One;
  // Opened before the Ready goes out, because the peer may act on that message at once. As a local
  // it ends with the request on the early returns; the dialling path moves it on to the serving
  // task.
  node::AdmissionWindow window = node->open_admission_window(key.peer);
  // An all-default session id marks a legacy request, which gets neither ticket nor nomination.
  const bool v2 = key.session_id != punch_session::SessionId{};
  std::optional<puncher::NominationTicket> ticket;
  // Issued before the Ready for the same reason as the window. If the table refuses it, the
  // request ends with nothing sent to the peer.
  if (v2 && !dial) {
    LR_CO_TRY_ASSIGN(auto issued, puncher::issue_nomination_ticket(node->nomination_tickets(), key.peer, key.session_id,
                                                                   key.round, key.network_epoch, 0, node->unix_now()));
    ticket.emplace(std::move(issued));
  }

  PunchMsg ready = PunchMsg::Ready{role, std::move(local)};
  if (v2)
    LR_CO_TRY(co_await send_v2_ready(in, std::move(ready), timing.rpc));
  else
    LR_CO_TRY(co_await send_legacy_punch(in.link, in.request.key.peer, std::move(ready), timing.rpc));

  const auto& peer_info = in.request.info;
  std::vector<SocketAddr> targets =
      node::interleave_candidates(from_wire(peer_info.candidates), from_wire(peer_info.predicted), std::nullopt);
  std::vector<SocketAddr> dial_list = node::filter_candidate_addr(targets);

  // The peer probes us from its Go on, and its probes may outrun the Go
  // itself: an address they come from is dialled without waiting its turn.
  std::shared_ptr<const demux::ProbeWatch> heard;
  if (dial) heard = node->demux()->watch_probes(dial_list);
  LR_CO_TRY(co_await wait_for_go(in.session, timing.go_wait));
  if (node->current_network_epoch() != epoch) co_return std::unexpected(changed(kTextGoNetworkChanged));

  // An unsigned offer was never checked on its way in: probe only what the
  // filter lets through, as for dialling.
  ScopedTask<void> probes(
      spawn(node->executor(), probe_window(v2 ? targets : dial_list, node->demux(), timing.probe)));

  if (!dial) {
    if (!ticket) {
      // Without a ticket nothing reports the peer's arrival, so the whole wait is used while the
      // window and the probes stay alive in this scope.
      LR_CO_TRY(co_await sleep_for(timing.dialled_wait));
      co_return Result<void>{};
    }
    // Once the peer's nomination has taken the ticket its connection is in:
    // nothing is left to keep open, and the request stops holding the
    // peer's share of punch tasks.
    auto taken = ticket->gone();
    Error waited(ErrorKind::TimedOut, "dialled wait over");
    auto ended = co_await with_timeout(timing.dialled_wait, std::move(taken), std::move(waited));
    // Running out of time is the normal end when no nomination came, so the timeout counts as
    // success and other errors are passed on.
    if (!ended && !ended.error().is(ErrorKind::TimedOut)) co_return std::unexpected(std::move(ended).error());
    co_return Result<void>{};
  }

  // Checked on the dialling side alone: the waiting side can succeed with no address to dial.
  if (dial_list.empty()) co_return fail(ErrorKind::NotFound, std::string(kTextNoDialCandidates));
  // The race's attempts belong to this request and end with it.
  TaskSet<void> attempts(node->executor());
  LR_CO_TRY_ASSIGN(ConnectionPtr conn,
                   co_await race_connections(dial_list, key.peer, node->endpoint(), attempts, timing.race,
                                             std::move(heard)));
  logger()->info("直连成功（对端 {}，远端 {}）", key.peer.substr(0, 16), stun::socket_addr_text(conn->remote_address()));

  if (v2) {
    NominationTarget target{key.peer, key.session_id, key.network_epoch, key.round, 1};
    LR_CO_TRY(co_await nominate_winner(conn, node->identity(), std::move(target), timing.nomination));
  }
  // The winner is already connected by now, so it is closed with a reason the peer can read rather
  // than just dropped.
  if (node->current_network_epoch() != epoch) {
    conn->close(kPunchCloseCode, kNetworkEpochChanged);
    co_return std::unexpected(changed(kTextDialNetworkChanged));
  }

  auto ctx = node->file_service();
  if (!ctx) co_return Result<void>{};
  if (!in.owner) co_return fail(ErrorKind::Cancelled, std::string(kTextOwnerCancelled));
  // Ties the admission window to the serving task instead of this request, which returns as soon
  // as the task is adopted.
  std::shared_ptr<void> guards = std::make_shared<node::AdmissionWindow>(std::move(window));
  std::string peer = key.peer;
  co_return in.owner->adopt(kMaxServingTasks, kTextOwnerCancelled, kTextServingTaskLimit,
                            [&]() -> Result<TaskHandle<void>> {
                              server::ConnectionCloser closer = [c = conn](std::uint64_t code, std::string_view reason) {
                                c->close(code, reason);
                              };
                              return node->spawn_owned_task_handle(server::accept_request_streams(
                                  conn, peer, ctx, std::move(closer), std::move(guards)));
                            });
}

// The inputs are moved and the timing copied into the coroutine's own frame, so a running request
// does not depend on the handler object.
node::PunchHandler punch_handler(ListenTiming timing) {
  return [timing](node::PunchTaskInputs inputs) { return handle_punch_request(std::move(inputs), timing); };
}

}  // namespace linkrill::punch
