// Endpoints as their users see them: made on a socket, dialling and
// accepting, closing; and the attempts they hand out. The driver behind
// them is in routing.cpp, receive.cpp, send_loop.cpp, timers.cpp,
// sender.cpp and closing.cpp.
#include <atomic>
#include <cstring>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "net/quic/detail.hpp"

namespace linkrill::quic {

using namespace detail;

namespace {

// Shared by the whole process, so ids stay distinct across endpoints; finish_handshake takes one
// for each connection it hands out, starting with 1.
std::atomic<std::uint64_t> g_next_stable_id{1};

// Shuts down the endpoints of an execution context when the context goes.
class EndpointRegistry final : public asio::execution_context::service {
 public:
  using key_type = EndpointRegistry;
  static inline asio::execution_context::id id;
  explicit EndpointRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Drops the entries of endpoints that are gone before adding, so a program that keeps making
  // endpoints doesn't grow the list without bound.
  void add(const std::shared_ptr<EndpointState>& ep) {
    std::lock_guard lk(mu_);
    std::erase_if(eps_, [](const auto& w) { return w.expired(); });
    eps_.push_back(ep);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointState>> eps;
    {
      std::lock_guard lk(mu_);
      // The list is taken out under the lock and walked without it, so no endpoint's shutdown runs
      // while mu_ is held.
      eps.swap(eps_);
    }
    for (auto& w : eps)
      if (auto ep = w.lock()) ep->shutdown();
  }
  std::mutex mu_;
  // Weak, so being registered doesn't keep an endpoint alive; shutdown() skips those that have
  // already gone.
  std::vector<std::weak_ptr<EndpointState>> eps_;
};

}  // namespace

ConnState::~ConnState() {
  if (ng) ngtcp2_conn_del(ng);
  if (tls) gnutls_deinit(tls);
}

// ---- Endpoint ----

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor executor,
                                                   std::shared_ptr<DatagramSocket> socket, Options options) {
  // Asked before any state exists, so a socket that can't tell its address fails here with nothing
  // to undo.
  auto local = socket->local_addr();
  if (!local) return std::unexpected(context(std::move(local), "QUIC endpoint").error());
  auto st = std::make_shared<EndpointState>();
  st->io = executor;
  st->strand = asio::make_strand(executor);
  st->sock = std::move(socket);
  st->local = *local;
  st->options = std::move(options);
  st->readable_waker = st->make_waker(&EndpointState::on_readable);
  // The state stores this waker itself, so a strong pointer would be a cycle. The work is posted
  // to the plain executor, not the strand: sending can run beside the strand's work, and the waker
  // returns at once even when the socket calls it from inside a poll.
  st->sender_waker = [w = std::weak_ptr<EndpointState>(st)] {
    if (auto self = w.lock()) asio::post(self->io, [self] { self->run_sender(); });
  };
  // Weak for the same reason: the state owns the socket, which keeps this callback.
  st->sock->on_too_large([w = std::weak_ptr<EndpointState>(st)](const SocketAddr& to, std::size_t size) {
    if (auto self = w.lock()) asio::post(self->strand, [self, to, size] { self->on_too_large(to, size); });
  });
  // A secret given by the caller lets an endpoint started again on the same address produce the
  // reset tokens its predecessor's peers know. With a random one, those peers can't recognise its
  // resets.
  if (st->options.reset_secret)
    std::memcpy(st->secret, st->options.reset_secret->data(), sizeof(st->secret));
  else
    random_bytes(st->secret, sizeof(st->secret));
  // A deliberate cycle: the state outlives the Endpoint and stays until `self` is cleared.
  st->self = st;
  // Set before the post below hands the state to other threads, so the first turn already sees it;
  // that is why relaxed order is enough.
  st->driving.store(true, std::memory_order_relaxed);
  asio::use_service<EndpointRegistry>(asio::query(executor, asio::execution::context)).add(st);
  asio::post(st->strand, [st] { st->on_readable(); });
  return std::make_shared<Endpoint>(st);
}

Endpoint::Endpoint(std::shared_ptr<EndpointState> st) : st_(std::move(st)) {}

// Unlike close(), this doesn't close the established connections: it refuses what waits, wakes the
// accepts and lets the state stop when it can.
Endpoint::~Endpoint() {
  std::lock_guard lk(st_->mu);
  st_->user_gone = true;
  st_->closed = true;
  for (auto& a : st_->incoming)
    if (!a->answered) st_->refuse_attempt(*a);
  st_->incoming.clear();
  st_->accept_waiters.notify_all();
  // A draining connection only waits out stray packets and never sends
  // again; kept, it would hold the endpoint and its socket for three PTOs,
  // past the end of a runtime that stops meanwhile, whose strands then can
  // no longer end the socket's loops.
  st_->drop_draining();
  st_->maybe_stop();
}

// Read when an attempt is answered, not when it arrives, so a change also applies to attempts
// still queued.
void Endpoint::set_server_config(std::optional<ServerConfig> config) {
  std::lock_guard lk(st_->mu);
  st_->options.server = std::move(config);
}

void Endpoint::set_default_client_config(ClientConfig config) {
  std::lock_guard lk(st_->mu);
  st_->options.client = std::move(config);
}

Result<SocketAddr> Endpoint::local_addr() const { return st_->local; }

EndpointStats Endpoint::stats() const {
  std::lock_guard lk(st_->mu);
  auto stats = st_->stats;
  // Kept as an atomic outside the struct, so this number may be slightly out of step with the
  // others in the snapshot.
  stats.datagrams_sent = st_->datagrams_sent.load(std::memory_order_relaxed);
  return stats;
}

// Returns without waiting for the closes to leave; a caller about to stop its runtime must await
// flushed() first.
void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  for (auto& a : st_->incoming)
    if (!a->answered) st_->refuse_attempt(*a);
  st_->incoming.clear();
  st_->accept_waiters.notify_all();
  // Copied first, so local_close may change `conns` without breaking the loop, and each connection
  // stays alive through its own close.
  std::vector<std::shared_ptr<ConnState>> all;
  for (auto& [p, c] : st_->conns) all.push_back(c);
  for (auto& c : all)
    st_->local_close(*c, CloseInfo{CloseInfo::Kind::LocallyClosed, false, code, std::string(reason)}, code, true,
                     reason);
}

namespace {

// Waits for the handshake of `c`; closes the connection unless it succeeds.
Task<Result<std::shared_ptr<Connection>>> finish_handshake(std::shared_ptr<ConnState> c) {
  auto* ep = c->ep;
  bool ok = co_await wait_on(ep->mu, c->state_waiters, c, [&] { return c->phase != Phase::Handshake; });
  // The wait ended without the lock held here, so the phase is looked at again below.
  std::lock_guard lk(ep->mu);
  // A peer may close right after its last handshake packet, before this
  // wakes: the connection was still made, and its close() tells why it ended.
  if (!ok || !c->handshake_completed) {
    if (c->phase == Phase::Handshake)
      ep->local_close(*c, CloseInfo{CloseInfo::Kind::LocallyClosed, false, 0, {}}, 0, true, {});
    if (!ok) co_return fail(ErrorKind::Cancelled, "QUIC handshake cancelled");
    // Reached when the phase left Handshake without completing it; whoever moves the phase on must
    // have set close_info by then, as it is dereferenced unchecked.
    co_return fail(c->close_info->to_error().context("QUIC handshake failed"));
  }
  co_return std::make_shared<Connection>(c, g_next_stable_id.fetch_add(1), c->peer_certs, c->alpn);
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect(SocketAddr to, std::string server_name) {
  std::optional<ClientConfig> cfg;
  {
    // Copied in a scope of its own: the mutex must not be held across a co_await, which may resume
    // on another thread.
    std::lock_guard lk(st_->mu);
    cfg = st_->options.client;
  }
  if (!cfg) co_return fail(ErrorKind::InvalidInput, "QUIC endpoint has no client configuration");
  co_return co_await connect_with(std::move(*cfg), to, std::move(server_name));
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect_with(ClientConfig config, SocketAddr to,
                                                                 std::string server_name) {
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lk(st_->mu);
    // Checked under the same lock that makes the connection, so a concurrent close() comes either
    // wholly before, and the dial fails, or wholly after.
    if (st_->closed) co_return fail(ErrorKind::Closed, "QUIC endpoint closed");
    auto made = st_->new_conn(false, config.tls, config.transport, to, random_cid(kCidLen), nullptr,
                              NGTCP2_PROTO_VER_V1, server_name);
    if (!made) co_return std::unexpected(std::move(made).error());
    c = std::move(*made);
    st_->kick(*c);
  }
  co_return co_await finish_handshake(std::move(c));
}

Task<std::optional<Incoming>> Endpoint::accept() {
  // Own reference, so the state survives if the Endpoint is destroyed while this waits.
  auto st = st_;
  // Several accepts may wake for one attempt; those that find the queue empty again go back to
  // waiting unless the endpoint closed.
  for (;;) {
    bool ok = co_await wait_on(st->mu, st->accept_waiters, st,
                               [&] { return !st->incoming.empty() || st->closed; });
    if (!ok) co_return std::nullopt;
    std::lock_guard lk(st->mu);
    // Skips attempts answered while queued: with one answered and one open, both are popped and
    // the second is returned.
    while (!st->incoming.empty()) {
      auto a = std::move(st->incoming.front());
      st->incoming.pop_front();
      if (!a->answered) co_return Incoming(std::move(a));
    }
    if (st->closed) co_return std::nullopt;
  }
}

// ---- Incoming ----

Incoming::Incoming(std::shared_ptr<Attempt> attempt) : attempt_(std::move(attempt)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
// The attempt held so far is refused before it is replaced; without the self check, that would
// refuse the very attempt to be kept.
Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    refuse();
    attempt_ = std::move(other.attempt_);
  }
  return *this;
}
Incoming::~Incoming() { refuse(); }

SocketAddr Incoming::remote_address() const { return attempt_ ? attempt_->remote : SocketAddr{}; }

// Safe to repeat: the handle is emptied at the end, and `answered` is checked under the endpoint's
// lock, so an attempt already settled by close() isn't refused twice. With the endpoint gone, only
// the handle is let go.
void Incoming::refuse() {
  if (!attempt_) return;
  if (auto ep = attempt_->ep.lock()) {
    std::lock_guard lk(ep->mu);
    if (!attempt_->answered) ep->refuse_attempt(*attempt_);
  }
  attempt_.reset();
}

Task<Result<std::shared_ptr<Connection>>> Incoming::accept() {
  // Taking the attempt out spends the handle whatever follows, so its destructor won't refuse an
  // attempt being accepted.
  auto a = std::move(attempt_);
  if (!a) co_return fail(ErrorKind::InvalidInput, "QUIC connection attempt already answered");
  auto ep = a->ep.lock();
  if (!ep) co_return fail(ErrorKind::Closed, "QUIC endpoint closed");
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lk(ep->mu);
    if (a->answered) co_return fail(ErrorKind::Closed, "QUIC connection attempt already answered");
    // Marked before the connection is made, so neither close() nor the queue treats the attempt as
    // open any more.
    a->answered = true;
    ep->pending_by_dcid.erase(cid_key(a->dcid));
    if (!ep->options.server) co_return fail(ErrorKind::InvalidInput, "QUIC endpoint has no server configuration");
    auto made = ep->new_conn(true, ep->options.server->tls, ep->options.server->transport, a->remote, a->scid,
                             &a->dcid, a->version, {});
    if (!made) co_return std::unexpected(std::move(made).error());
    c = std::move(*made);
    // The datagrams kept with the attempt are replayed in order, and the kick comes once after
    // them all. If they hold both the last handshake packet and the peer's close, finish_handshake
    // finds the phase already past Handshake and still returns the connection.
    for (auto& d : a->datagrams) ep->conn_recv(*c, d, a->remote);
    ep->deliver_staged();
    ep->kick(*c);
  }
  co_return co_await finish_handshake(std::move(c));
}

}  // namespace linkrill::quic
