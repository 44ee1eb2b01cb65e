// The HTTPS relay carrier: a node's signalling through a relay at a numeric
// address whose TLS certificate is pinned by its NodeID. Every exchange is
// one signed request in one HTTP/1.1 POST over its own TLS connection,
// answered by a signed reply that must come from the pinned relay and answer
// exactly that request. The module owns the request kinds and their bounds,
// the request envelope, the pin check, the exchange and the reply format, and
// the relay lease of a client (registration, renewal, the registered guard).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "net/common/error.hpp"
#include "net/common/sync.hpp"
#include "net/common/tasks.hpp"
#include "net/https_control_client/tls_stream.hpp"
#include "net/proto/response.hpp"
#include "net/proto/signed_control.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::https_control_client {

inline constexpr std::string_view kTextBadRegistrationLease = "invalid registration lease";
inline constexpr std::string_view kTextBadRegistrationOwner = "invalid registration owner";
inline constexpr std::string_view kTextNotCanonical = "invalid canonical pinned NodeID";
inline constexpr std::string_view kTextPollTooLong = "poll deadline exceeds limit";
inline constexpr std::string_view kTextBadDelivery = "invalid delivery bounds";
inline constexpr std::string_view kTextBadAck = "invalid ack bounds";
inline constexpr std::string_view kTextSessionRandomness = "request session randomness";
inline constexpr std::string_view kTextPinMismatch = "HTTPS certificate pin mismatch";
inline constexpr std::string_view kTextBadDeadline = "invalid request deadline";
inline constexpr std::string_view kTextByteBudget = "HTTP byte budget exceeded";
inline constexpr std::string_view kTextDeadline = "HTTPS request deadline";
inline constexpr std::string_view kTextTypedBudget = "HTTPS typed response byte budget exceeded";
inline constexpr std::string_view kTextBadTypedResponse = "invalid HTTPS typed response";
inline constexpr std::string_view kTextRejected = "HTTPS control rejected";
inline constexpr std::string_view kTextBadFraming = "invalid response framing";
inline constexpr std::string_view kTextResponseBudget = "response byte budget exceeded";
inline constexpr std::string_view kTextTrailers = "trailers not allowed";
inline constexpr std::string_view kTextBodyMismatch = "response body length mismatch";
inline constexpr std::string_view kTextSessionMismatch = "response session mismatch";
inline constexpr std::string_view kTextRequestMismatch = "response request mismatch";
inline constexpr std::string_view kTextClientClosed = "HTTPS client closed";
inline constexpr std::string_view kTextRegistrationRejected = "HTTPS registration rejected";
inline constexpr std::string_view kTextNotRegistered = "HTTPS client is not registered";

inline constexpr std::string_view kRequestDomain = "p2p-https-request-v1";
inline constexpr std::string_view kRequestMethod = "POST";
inline constexpr std::string_view kRequestPath = "/v1/control";
inline constexpr std::string_view kContentType = "application/p2p-control";
inline constexpr std::string_view kServerName = "link-rill";
inline constexpr std::string_view kAlpn = "http/1.1";

inline constexpr std::uint32_t kLeaseMs = 30'000;
inline constexpr std::uint32_t kMaxPollWaitMs = 20'000;
inline constexpr std::uint32_t kMaxDeliveryTtlMs = 60'000;
inline constexpr std::size_t kMaxIdLen = 128;
inline constexpr std::size_t kMaxAckIds = 64;
inline constexpr std::uint64_t kRequestExpiryMs = 30'000;
inline constexpr std::size_t kMaxRequestBytes = 65'536;
inline constexpr std::size_t kMaxResponseBody = 65'536;
inline constexpr std::size_t kMaxTypedResponse = 8'192;
inline constexpr std::size_t kMaxForwardedEnvelope = 8'192;
inline constexpr std::chrono::nanoseconds kMaxRequestDeadline = std::chrono::seconds(30);

using LeaseOwner = std::array<std::uint8_t, 16>;

// The request kinds, in the order of their index.
struct HttpsControlRequest {
  struct Register {
    LeaseOwner owner{};
    std::uint32_t lease_ms = kLeaseMs;
  };
  struct Unregister {
    LeaseOwner owner{};
  };
  struct Lookup {
    std::string peer;
  };
  struct Poll {
    std::uint32_t wait_ms = 0;
  };
  struct Deliver {
    std::string to;
    std::string id;
    proto::Bytes envelope;
    std::uint32_t ttl_ms = 0;
  };
  struct Ack {
    std::vector<std::string> ids;
  };
  struct DirectoryInfo {};

  std::variant<Register, Unregister, Lookup, Poll, Deliver, Ack, DirectoryInfo> value;
};

// Exactly 64 characters of 0-9 and a-f, else "invalid canonical pinned NodeID".
Result<void> is_canonical_node_id(std::string_view text);

// The system clock as Unix milliseconds; fails before 1970 and on overflow.
Result<std::uint64_t> unix_millis_now();

Result<void> check_https_bounds(const HttpsControlRequest& request, std::string_view own_node_id,
                                std::uint64_t now_ms);

// The compact JSON body of a request.
Result<std::string> https_request_body(const HttpsControlRequest& request);

// The request bytes: the body inside the signed request envelope, as an
// encoded SignedControl from this node to the relay.
Result<proto::Bytes> encode_https_request(const transport::NodeIdentity& identity, std::string_view relay_node_id,
                                          const HttpsControlRequest& request);

// The server-certificate check of the carrier: no intermediates, and the
// lower-case hex BLAKE3-256 of the end-entity certificate equals the pin.
// Chain building, validity dates and names are not examined.
Result<void> verify_https_pin(const CertificateChain& chain, std::string_view pin);

struct PinnedCertificate {
  std::string pin;
  Result<void> verify(const CertificateChain& chain) const { return verify_https_pin(chain, pin); }
  static std::string_view debug_text() { return "PinnedCertificate"; }
};

// The relay's answer inside its reply SignedControl.
struct HttpsReply {
  std::array<std::uint8_t, 32> request_nonce{};
  proto::Bytes body;  // an encoded Response
};

// Members in any order, unknown ones ignored, or the two-element array form.
Result<HttpsReply> read_https_reply(std::string_view json_text);

struct HttpsClientTiming {
  std::chrono::nanoseconds connect_budget = std::chrono::seconds(10);
  std::chrono::nanoseconds renewal_interval = std::chrono::seconds(10);
};

// One relay target with one of its pins, shared by every task that uses it.
class HttpsControlClient {
 public:
  // Without `owner`, the client draws a non-zero lease owner of its own.
  static std::shared_ptr<HttpsControlClient> create(Executor executor, asio::ip::tcp::endpoint relay,
                                                    std::string pinned_node_id, transport::NodeIdentity identity,
                                                    HttpsClientTiming timing = {},
                                                    std::optional<LeaseOwner> owner = std::nullopt);

  const Executor& executor() const { return executor_; }
  const asio::ip::tcp::endpoint& relay_address() const { return relay_; }
  const std::string& pinned_node_id() const { return pin_; }
  const transport::NodeIdentity& identity() const { return identity_; }
  std::chrono::nanoseconds connect_budget() const { return timing_.connect_budget; }
  const HttpsClientTiming& timing() const { return timing_; }

  const LeaseOwner& lease_owner() const { return owner_; }
  // Serialises the registration exchanges of this client.
  AsyncMutex& lease_lock() { return lease_lock_; }
  bool registered() const { return registered_.load(); }
  // Written under the lease lock (and cleared by close).
  void set_registered(bool value) { registered_.store(value); }
  bool closed() const { return closed_.load(); }
  // Sets closed and clears registered; true only for the first call.
  bool mark_closed();

 private:
  HttpsControlClient(Executor executor, asio::ip::tcp::endpoint relay, std::string pin,
                     transport::NodeIdentity identity, HttpsClientTiming timing, std::optional<LeaseOwner> owner);
  Executor executor_;
  asio::ip::tcp::endpoint relay_;
  std::string pin_;
  transport::NodeIdentity identity_;
  HttpsClientTiming timing_;
  LeaseOwner owner_{};
  AsyncMutex lease_lock_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> closed_{false};
};

// What a request needs of the exchange: where it goes and what it was.
struct ExchangeContext {
  std::string host;  // a.b.c.d:port or [v6]:port
  std::string pin;
  proto::Bytes request_bytes;
  proto::SignedControl request;
};

// One POST of the request bytes and every check of the response; the
// result is the Reply body.
Task<Result<proto::Bytes>> https_control_exchange(TlsStream& stream, const ExchangeContext& context);

// TCP connect, TLS handshake with the pin, the exchange; no deadline of its own.
Task<Result<proto::Bytes>> https_carrier_connect(asio::ip::tcp::endpoint relay, std::string pin,
                                                 proto::Bytes request_bytes, proto::SignedControl request);

// One typed request: encode, check, connect and exchange under `deadline`,
// decode the relay's Response. The caller checks the Response's kind.
Task<Result<proto::Response>> https_typed_request(std::shared_ptr<HttpsControlClient> client,
                                                  HttpsControlRequest request, std::chrono::nanoseconds deadline);

// One registration exchange under the lease lock.
Task<Result<void>> https_register(std::shared_ptr<HttpsControlClient> client);

// Renews the lease every renewal interval until a registration fails.
Task<void> registration_refresh_task(std::shared_ptr<HttpsControlClient> client);

// A signalling link through a relay; copies share the client and the
// renewal task, which is aborted when the last copy goes.
struct HttpsLink {
  HttpsLink(std::shared_ptr<HttpsControlClient> client, std::uint64_t instance_id)
      : client(std::move(client)),
        renewal(std::make_shared<Locked<std::optional<ScopedTask<void>>>>()),
        instance_id(instance_id) {}

  std::shared_ptr<HttpsControlClient> client;
  std::shared_ptr<Locked<std::optional<ScopedTask<void>>>> renewal;
  std::uint64_t instance_id = 0;
};

// "HTTPS client is not registered" when closed or not registered.
Result<void> ensure_https_registered(const HttpsLink& link);

}  // namespace linkrill::https_control_client
