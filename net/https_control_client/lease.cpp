// The relay lease of a client: registration exchanges under the lease lock,
// the renewal loop, and the guard that refuses signalling without a lease.
#include "net/common/hash.hpp"
#include "net/https_control_client/https_control_client.hpp"

namespace linkrill::https_control_client {

HttpsControlClient::HttpsControlClient(Executor executor, asio::ip::tcp::endpoint relay, std::string pin,
                                       transport::NodeIdentity identity, HttpsClientTiming timing,
                                       std::optional<LeaseOwner> owner)
    : executor_(std::move(executor)),
      relay_(relay),
      pin_(std::move(pin)),
      identity_(std::move(identity)),
      timing_(timing) {
  // A given owner is kept exactly as passed, so a caller can hold on to the same lease identity;
  // only the drawn one below is tested for zeros.
  if (owner) {
    owner_ = *owner;
    return;
  }
  // An all-zero owner is refused by the bounds; draw until it is not.
  do {
    owner_ = random_array<16>();
  } while (std::all_of(owner_.begin(), owner_.end(), [](std::uint8_t b) { return b == 0; }));
}

std::shared_ptr<HttpsControlClient> HttpsControlClient::create(Executor executor, asio::ip::tcp::endpoint relay,
                                                               std::string pinned_node_id,
                                                               transport::NodeIdentity identity,
                                                               HttpsClientTiming timing,
                                                               std::optional<LeaseOwner> owner) {
  return std::shared_ptr<HttpsControlClient>(new HttpsControlClient(std::move(executor), relay,
                                                                    std::move(pinned_node_id), std::move(identity),
                                                                    timing, owner));
}

// The exchange hands back the old value, so of several callers just one gets true and can do
// one-time closing work. The registered flag is cleared on each call.
bool HttpsControlClient::mark_closed() {
  const bool first = !closed_.exchange(true);
  registered_.store(false);
  return first;
}

// The lock is held across the whole exchange, so two registrations of one client cannot overlap
// and store their results out of order. Closing is tested after the lock is gained, because the
// client may be closed during the wait.
Task<Result<void>> https_register(std::shared_ptr<HttpsControlClient> client) {
  LR_CO_TRY_ASSIGN(auto guard, co_await client->lease_lock().lock());
  if (client->closed()) co_return fail(ErrorKind::Closed, std::string(kTextClientClosed));
  // Named before the co_await: g++ 12 can destroy braced temporaries there twice.
  HttpsControlRequest request{HttpsControlRequest::Register{client->lease_owner(), kLeaseMs}};
  auto reply = co_await https_typed_request(client, std::move(request), client->connect_budget());
  const bool ok = reply && reply->get<proto::Response::Ok>() != nullptr;
  // Stored on failure too: a renewal that gets no reply, or one that is not Ok, withdraws the
  // earlier registration.
  client->set_registered(ok);
  if (!ok) co_return fail(ErrorKind::PermissionDenied, std::string(kTextRegistrationRejected));
  co_return Result<void>{};
}

// Sleeps before the first renewal, so the initial registration is left to the caller. The first
// failed sleep or renewal ends the loop without a retry; the shared pointer keeps the client alive
// until then.
Task<void> registration_refresh_task(std::shared_ptr<HttpsControlClient> client) {
  for (;;) {
    auto slept = co_await sleep_for(client->timing().renewal_interval);
    if (!slept) co_return;
    auto renewed = co_await https_register(client);
    if (!renewed) co_return;
  }
}

Result<void> ensure_https_registered(const HttpsLink& link) {
  if (link.client->closed() || !link.client->registered())
    return fail(ErrorKind::PermissionDenied, std::string(kTextNotRegistered));
  return {};
}

}  // namespace linkrill::https_control_client
