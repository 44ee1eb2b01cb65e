// The HTTPS relay carrier: one signed request at a time, each needing the
// link's live lease; the relay carries reliable signals only, and what it
// hands out is checked entry by entry by the receiver.
#include <algorithm>
#include <utility>

#include "net/common/timeout.hpp"
#include "net/proto/response.hpp"
#include "net/signaling/carriers.hpp"

namespace linkrill::signaling {

namespace hcc = https_control_client;
using proto::Response;

namespace {

// Gives the lease back under the client's lease lock.
Task<Result<void>> unregister(std::shared_ptr<hcc::HttpsControlClient> client, std::chrono::nanoseconds deadline) {
  LR_CO_TRY_ASSIGN(auto guard, co_await client->lease_lock().lock());
  hcc::HttpsControlRequest request{hcc::HttpsControlRequest::Unregister{client->lease_owner()}};
  LR_CO_TRY_ASSIGN(auto reply, co_await hcc::https_typed_request(client, std::move(request), deadline));
  if (reply.get<Response::Ok>() == nullptr) co_return fail(ErrorKind::PermissionDenied, std::string(kTextUnregisterRejected));
  co_return Result<void>{};
}

// One request of a registered link within the client's budget.
Task<Result<proto::Response>> request_on(const HttpsLink& link, hcc::HttpsControlRequest request) {
  LR_CO_TRY(hcc::ensure_https_registered(link));
  co_return co_await hcc::https_typed_request(link.client, std::move(request), link.client->connect_budget());
}

}  // namespace

std::uint64_t link_id(const HttpsLink& link) { return https_link_id(link.instance_id); }
bool carries_legacy(const HttpsLink&) { return false; }
bool signals_need_checking(const HttpsLink&) { return true; }

// A live registration stands for the relay's {2, reliable, application ack}.
Task<Result<bool>> offers_reliable(HttpsLink link, rpc::RpcTiming) {
  LR_CO_TRY(hcc::ensure_https_registered(link));
  co_return true;
}

Task<Result<void>> subscribe(HttpsLink link, rpc::RpcTiming) { co_return co_await hcc::https_register(link.client); }

Task<Result<proto::SignalDirectoryInfo>> fetch_directory(HttpsLink link, rpc::RpcTiming) {
  hcc::HttpsControlRequest request{hcc::HttpsControlRequest::DirectoryInfo{}};
  LR_CO_TRY_ASSIGN(auto reply, co_await request_on(link, std::move(request)));
  if (auto* info = reply.get<Response::DirectoryInfo>()) co_return std::move(info->info);
  co_return fail(ErrorKind::InvalidData, std::string(kTextUnexpectedHttpsDirectory));
}

// The relay does not see this node's socket.
Task<Result<std::optional<quic::SocketAddr>>> observed_address(HttpsLink, std::string, Result<std::uint16_t>,
                                                               std::chrono::nanoseconds) {
  co_return std::optional<quic::SocketAddr>();
}

Task<Result<proto::SendStatus>> send_reliable(HttpsLink link, proto::Bytes envelope, std::string recipient,
                                              std::string message_id, std::uint32_t ttl_ms, rpc::RpcTiming) {
  LR_CO_TRY(hcc::ensure_https_registered(link));
  if (envelope.size() > hcc::kMaxForwardedEnvelope) co_return fail(ErrorKind::InvalidInput, std::string(kTextEnvelopeOverBudget));
  hcc::HttpsControlRequest request{
      hcc::HttpsControlRequest::Deliver{std::move(recipient), std::move(message_id), std::move(envelope), ttl_ms}};
  LR_CO_TRY_ASSIGN(auto reply,
                   co_await hcc::https_typed_request(link.client, std::move(request), link.client->connect_budget()));
  if (auto* status = reply.get<Response::SendStatus>()) co_return status->status;
  co_return fail(ErrorKind::Other, std::string(kTextUnexpectedHttpsSend));
}

Task<Result<void>> acknowledge(HttpsLink link, std::vector<std::string> ids, rpc::RpcTiming) {
  hcc::HttpsControlRequest request{hcc::HttpsControlRequest::Ack{std::move(ids)}};
  LR_CO_TRY_ASSIGN(auto reply, co_await request_on(link, std::move(request)));
  if (reply.get<Response::Acked>() == nullptr) co_return fail(ErrorKind::Other, std::string(kTextUnexpectedHttpsAck));
  co_return Result<void>{};
}

Task<Result<void>> send_legacy(HttpsLink, std::string, proto::Bytes, rpc::RpcTiming) {
  co_return fail(ErrorKind::Unsupported, std::string(kTextHttpsNoLegacy));
}

Task<Result<std::vector<proto::ReliableSignal>>> receive_reliable(HttpsLink link, ReceiveTiming timing) {
  LR_CO_TRY(hcc::ensure_https_registered(link));
  const std::uint32_t wait = std::min(timing.round_wait_ms, timing.https_poll_clamp_ms);
  const auto deadline =
      std::min(std::max<std::chrono::nanoseconds>(link.client->connect_budget(),
                                                  std::chrono::milliseconds(wait) + timing.https_poll_margin),
               timing.https_poll_cap);
  hcc::HttpsControlRequest poll{hcc::HttpsControlRequest::Poll{wait}};
  LR_CO_TRY_ASSIGN(auto reply, co_await hcc::https_typed_request(link.client, std::move(poll), deadline));
  auto* signals = reply.get<Response::ReliableSignals>();
  if (!signals) co_return fail(ErrorKind::Other, std::string(kTextUnexpectedHttpsPoll));
  // Each entry is verified on its own when it is handled: one bad entry
  // must not stop the link's signalling.
  co_return std::move(signals->signals);
}

// The relay carries no legacy signals. Without reliable rounds the wait is
// spent here, so the receiver's loop never spins.
Task<Result<std::vector<proto::SignalMsg>>> receive_legacy(HttpsLink, ReceiveState&, ReceiveTiming timing,
                                                           bool reliable_rounds) {
  if (!reliable_rounds) LR_CO_TRY(co_await sleep_for(std::chrono::milliseconds(timing.round_wait_ms)));
  co_return std::vector<proto::SignalMsg>{};
}

Task<Result<void>> close_link(HttpsLink link, std::chrono::nanoseconds deadline) {
  if (!link.client->mark_closed()) co_return Result<void>{};
  auto renewal = link.renewal->with([](std::optional<ScopedTask<void>>& slot) {
    std::optional<ScopedTask<void>> out = std::move(slot);
    slot.reset();
    return out;
  });
  // The renewal is stopped before the lease lock is asked for, so it can
  // never hold that lock against the unregistration.
  if (renewal) {
    renewal->abort();
    (void)co_await renewal->join();
  }
  auto closed = co_await with_timeout(deadline, unregister(link.client, deadline),
                                     Error(ErrorKind::TimedOut, std::string(kTextCloseDeadline)));
  // The request's own deadline is the close's, and may fire first: either
  // way the close ran out of time.
  if (!closed && closed.error().kind() == ErrorKind::TimedOut)
    co_return fail(ErrorKind::TimedOut, std::string(kTextCloseDeadline));
  co_return closed;
}

void close_connection(const HttpsLink&, std::uint64_t, std::string_view) {}

}  // namespace linkrill::signaling
