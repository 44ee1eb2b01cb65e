// One request over its own TCP connection and TLS session: the exact POST,
// the checks on the response, and the typed request around them.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/common/hash.hpp"
#include "net/common/timeout.hpp"
#include "net/https_control_client/http_message.hpp"
#include "net/https_control_client/https_control_client.hpp"

namespace linkrill::https_control_client {

namespace {

constexpr std::size_t kReadStep = 4'096;
// At most 16 header fields and 16384 bytes of head. The byte bound also ends the read loop below
// when a peer does not send the empty line.
constexpr HttpLimits kResponseLimits{16, 16'384};

std::unexpected<Error> failure(ErrorKind kind, std::string_view text) { return fail(kind, std::string(text)); }

// Gives the value of the host header. An IPv6 address is put in brackets, as in [::1]:443, because
// its own colons could not be told from the one before the port.
std::string host_text(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// A view without a copy, so the bytes must stay alive and unmoved for as long as the result is
// used.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Sends the request and returns the inner body of the reply once the checks have passed in order.
// Both parameters are references, so the caller must keep the stream and the context alive until
// the coroutine finishes.
Task<Result<proto::Bytes>> https_control_exchange(TlsStream& stream, const ExchangeContext& context) {
  // 1-2. The request, byte for byte, then the response head.
  std::string head = "POST ";
  // The same constant is written into the signed envelope by encode_https_request, so the path on
  // the wire and the signed path agree.
  head += kRequestPath;
  head += " HTTP/1.1\r\nhost: " + context.host + "\r\ncontent-type: ";
  head += kContentType;
  head += "\r\ncontent-length: " + std::to_string(context.request_bytes.size()) + "\r\nconnection: close\r\n\r\n";
  proto::Bytes out(head.begin(), head.end());
  // Head and body go out in a single write_all, and the declared length is taken from the same
  // bytes that are appended here.
  out.insert(out.end(), context.request_bytes.begin(), context.request_bytes.end());
  LR_CO_TRY(co_await stream.write_all(out));

  std::vector<std::uint8_t> buffer;
  std::optional<HttpHead> response;
  std::array<std::uint8_t, kReadStep> chunk{};
  while (!response) {
    LR_CO_TRY_ASSIGN(auto got, co_await stream.read_some(chunk));
    if (got == 0) co_return failure(ErrorKind::UnexpectedEof, "connection closed before the response head");
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    // The whole buffer is parsed again after every read, since the empty line may be split between
    // two reads. An empty optional means that more bytes are needed and keeps the loop going.
    LR_CO_TRY_ASSIGN(response, parse_response_head(as_text(buffer), kResponseLimits));
  }

  // 3-5. Status, framing, declared length.
  if (response->status != 200) co_return failure(ErrorKind::PermissionDenied, kTextRejected);
  const auto lengths = response->values("content-length");
  const auto types = response->values("content-type");
  // The length and the type must each appear exactly once, and the type must match to the letter,
  // so an added charset parameter is refused. With transfer and content encodings ruled out, the
  // declared length counts the very bytes that are decoded below.
  if (!response->values("transfer-encoding").empty() || !response->values("content-encoding").empty() ||
      !response->values("trailer").empty() || lengths.size() != 1 || types.size() != 1 || types[0] != kContentType)
    co_return failure(ErrorKind::InvalidData, kTextBadFraming);
  LR_CO_TRY_ASSIGN(const std::uint64_t declared, parse_content_length(lengths[0]));
  if (declared < 1 || declared > kMaxResponseBody) co_return failure(ErrorKind::InvalidData, kTextResponseBudget);

  // 6-7. The body, within its budget, exactly as long as declared.
  proto::Bytes body(buffer.begin() + static_cast<std::ptrdiff_t>(response->length), buffer.end());
  // Bytes that arrived together with the head count against the budget too. This check also keeps
  // the subtraction in the loop below from wrapping around.
  if (body.size() > kMaxResponseBody) co_return failure(ErrorKind::InvalidData, kTextByteBudget);
  while (body.size() < declared) {
    LR_CO_TRY_ASSIGN(auto got, co_await stream.read_some(chunk));
    // An early close is not reported here. The loop ends and the length comparison below turns it
    // into a body mismatch.
    if (got == 0) break;
    if (got > kMaxResponseBody - body.size()) co_return failure(ErrorKind::InvalidData, kTextByteBudget);
    body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // Bytes past the declared length belong to no message: the connection
  // serves one request and is closed.
  if (body.size() < declared) co_return failure(ErrorKind::InvalidData, kTextBodyMismatch);
  // This can only shorten the body. With 10 bytes declared and 12 received, the last 2 are dropped
  // before decoding.
  body.resize(declared);

  // 8-12. A reply signed by the pinned relay for this very request.
  LR_CO_TRY_ASSIGN(auto now, unix_millis_now());
  LR_CO_TRY_ASSIGN(auto reply, proto::decode_control(body, now));
  // The clock is read again, so that the time spent on decoding counts when the signature and its
  // expiry are checked.
  LR_CO_TRY_ASSIGN(now, unix_millis_now());
  // The reply must come from the pinned node and be addressed to the sender of the request.
  LR_CO_TRY_ASSIGN(auto payload, proto::verify_control(reply, context.pin, context.request.from, now));
  if (reply.session_id != context.request.session_id || reply.epoch != context.request.epoch)
    co_return failure(ErrorKind::InvalidData, kTextSessionMismatch);
  LR_CO_TRY_ASSIGN(auto typed, read_https_reply(as_text(payload)));
  // The nonce ties the reply to one request, in addition to the session and epoch compared above.
  // It can be read only after the signature check, as it is inside the signed payload.
  if (typed.request_nonce != context.request.nonce) co_return failure(ErrorKind::InvalidData, kTextRequestMismatch);
  co_return std::move(typed.body);
}

// Takes the same message twice: the encoded bytes are sent, and the decoded form supplies the
// values that the reply is compared with. The parameters are taken by value so that they live in
// the coroutine frame across suspensions.
Task<Result<proto::Bytes>> https_carrier_connect(asio::ip::tcp::endpoint relay, std::string pin,
                                                 proto::Bytes request_bytes, proto::SignedControl request) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  // With as_tuple a failed connect comes back as an error code instead of an exception, and can be
  // returned as a Result.
  auto [ec] = co_await socket.async_connect(relay, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_error_code(ec, "HTTPS relay connect"));

  // A fresh configuration per request: default versions, suites and groups,
  // the pin as the only server check, no client certificate.
  TlsClientOptions tls;
  tls.server_name = std::string(kServerName);
  tls.alpn = {std::string(kAlpn)};
  // Must be set up before pin is moved into the context further down.
  tls.verify = [checker = PinnedCertificate{pin}](const CertificateChain& chain) { return checker.verify(chain); };
  LR_CO_TRY_ASSIGN(auto stream, co_await TlsStream::connect(std::move(socket), std::move(tls)));

  // The exchange drives the connection itself, so an error of the connection
  // is the exchange's error and no separate driver runs beside it.
  ExchangeContext context{host_text(relay), std::move(pin), std::move(request_bytes), std::move(request)};
  // The context is a local passed by reference. Awaiting here, rather than starting the exchange
  // separately, keeps it alive until the exchange is done.
  co_return co_await https_control_exchange(*stream, context);
}

// Holds the client by shared_ptr, so it outlives the request even if the caller lets go of it
// meanwhile.
Task<Result<proto::Response>> https_typed_request(std::shared_ptr<HttpsControlClient> client,
                                                  HttpsControlRequest request, std::chrono::nanoseconds deadline) {
  // Encoding runs first, so a request that is out of bounds is reported before a bad pin or a bad
  // deadline.
  LR_CO_TRY_ASSIGN(auto bytes, encode_https_request(client->identity(), client->pinned_node_id(), request));
  LR_CO_TRY(is_canonical_node_id(client->pinned_node_id()));
  if (deadline <= std::chrono::nanoseconds::zero() || deadline > kMaxRequestDeadline)
    co_return failure(ErrorKind::InvalidInput, kTextBadDeadline);
  if (bytes.empty() || bytes.size() > kMaxRequestBytes) co_return failure(ErrorKind::InvalidInput, kTextByteBudget);

  LR_CO_TRY_ASSIGN(auto now, unix_millis_now());
  // Reads back the message that was just signed, before a connection is opened. The decoded form
  // is also what the reply's session, epoch and nonce are later compared with.
  LR_CO_TRY_ASSIGN(auto decoded, proto::decode_control(bytes, now));
  LR_CO_TRY_ASSIGN(now, unix_millis_now());
  LR_CO_TRY(proto::verify_control(decoded, decoded.from, client->pinned_node_id(), now));

  // One deadline covers connecting, the TLS handshake and the exchange together, not each step by
  // itself.
  LR_CO_TRY_ASSIGN(auto body,
                   co_await with_timeout(deadline,
                                         https_carrier_connect(client->relay_address(), client->pinned_node_id(),
                                                               std::move(bytes), std::move(decoded)),
                                         Error(ErrorKind::TimedOut, std::string(kTextDeadline))));
  // Bounds the inner body taken out of the signed reply, which is a different limit from the one
  // on the HTTP body.
  if (body.size() > kMaxTypedResponse) co_return failure(ErrorKind::InvalidData, kTextTypedBudget);
  auto response = proto::decode_response_bytes(body);
  if (!response) co_return fail(std::move(response).error().context(std::string(kTextBadTypedResponse)));
  co_return std::move(*response);
}

}  // namespace linkrill::https_control_client
