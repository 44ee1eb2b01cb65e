/*
 * Sends a reliable signal, or acknowledges received ones, over whichever carrier the link variant
 * holds. Both coroutines try the QUIC alternative first and return from that branch; otherwise
 * they check the HTTPS registration, build a control request and match the reply's type. Failures
 * on either path come back as an error result.
 */
#include "net/signaling/reliable.hpp"

namespace linkrill::signaling {

namespace hcc = https_control_client;
using proto::Request;
using proto::Response;

// `link` is taken by value, so the coroutine frame owns it and the pointer and reference into it
// stay valid across each co_await. `timing` governs the QUIC call only; the HTTPS call gets the
// client's connect budget.
Task<Result<proto::SendStatus>> reliable_send_https(SignalingLink link, proto::Bytes envelope, std::string recipient,
                                                    std::string message_id, std::uint32_t ttl_ms,
                                                    rpc::RpcTiming timing) {
  if (auto* quic = std::get_if<QuicLink>(&link)) {
    // Named before the co_await: g++ 12 can destroy braced temporaries there twice.
    Request request{Request::V2SignalSend{std::move(recipient), std::move(message_id), std::move(envelope), ttl_ms}};
    auto reply = co_await rpc::rpc_with_timeout(quic->connection, std::move(request), timing);
    LR_CO_TRY_ASSIGN(auto status, rpc::expect_response<Response::SendStatus>(std::move(reply), kTextUnsupportedReliableSend));
    co_return status.status;
  }
  auto& https = std::get<HttpsLink>(link);
  LR_CO_TRY(hcc::ensure_https_registered(https));
  // Must run before the envelope is moved into the request below, which would leave its size
  // meaningless. An envelope of exactly the limit passes; the QUIC branch makes no such check
  // here.
  if (envelope.size() > hcc::kMaxForwardedEnvelope) co_return fail(ErrorKind::InvalidInput, std::string(kTextEnvelopeOverBudget));
  hcc::HttpsControlRequest request{
      hcc::HttpsControlRequest::Deliver{std::move(recipient), std::move(message_id), std::move(envelope), ttl_ms}};
  LR_CO_TRY_ASSIGN(auto reply,
                   co_await hcc::https_typed_request(https.client, std::move(request), https.client->connect_budget()));
  // The pointer is null when the reply holds another type, which then ends in the error below.
  if (auto* status = reply.get<Response::SendStatus>()) co_return status->status;
  co_return fail(ErrorKind::Other, std::string(kTextUnexpectedHttpsSend));
}

// An empty `ids` is not filtered out: it is still sent as a request on both carriers.
Task<Result<void>> reliable_ack_https(SignalingLink link, std::vector<std::string> ids, rpc::RpcTiming timing) {
  if (auto* quic = std::get_if<QuicLink>(&link)) {
    Request request{Request::AckSignals{std::move(ids)}};
    auto reply = co_await rpc::rpc_with_timeout(quic->connection, std::move(request), timing);
    LR_CO_TRY(rpc::expect_response<Response::Acked>(std::move(reply), kTextUnsupportedReliableAck));
    co_return Result<void>{};
  }
  auto& https = std::get<HttpsLink>(link);
  LR_CO_TRY(hcc::ensure_https_registered(https));
  hcc::HttpsControlRequest request{hcc::HttpsControlRequest::Ack{std::move(ids)}};
  LR_CO_TRY_ASSIGN(auto reply,
                   co_await hcc::https_typed_request(https.client, std::move(request), https.client->connect_budget()));
  if (reply.get<Response::Acked>() == nullptr) co_return fail(ErrorKind::Other, std::string(kTextUnexpectedHttpsAck));
  co_return Result<void>{};
}

}  // namespace linkrill::signaling
