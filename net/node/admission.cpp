// The accept loop and the admission of one incoming connection.
#include <utility>

#include "net/common/timeout.hpp"
#include "net/node/node.hpp"
#include "net/puncher/nomination.hpp"

namespace linkrill::node {

namespace {

// The accept loop's tasks: attempts in their handshake or nomination (the
// places the endpoint's attempts compete for), and served connections,
// counted per peer. A served connection is a task of its own, so that it
// leaves its admission place when it starts.
struct AdmissionTasks {
  explicit AdmissionTasks(Executor ex) : admitting(ex), serving(ex) {}
  BoundedTaskSet admitting;
  BoundedTaskSet serving;
};

// Aborts every admission and served connection still running when the
// loop ends, however it ends.
struct AbortAdmissions {
  std::shared_ptr<AdmissionTasks> tasks;
  ~AbortAdmissions() {
    tasks->admitting.close();
    tasks->serving.close();
  }
};

}  // namespace

Task<void> accept_loop(AdmissionShared shared) {
  auto ex = co_await asio::this_coro::executor;
  AbortAdmissions guard{std::make_shared<AdmissionTasks>(ex)};
  const NodeLimits limits = shared.limits;
  const TaskBound serving_bound{.limit = limits.served_connections,
                                .full_text = kConnectionLimit,
                                .closed_text = "admission over",
                                .share = limits.served_per_peer,
                                .share_text = kPeerConnectionLimit};
  for (;;) {
    auto attempt = co_await shared.endpoint->accept();
    if (!attempt) co_return;
    // Only this loop admits to the set, so the room seen here is still there.
    if (guard.tasks->admitting.running() >= limits.admissions) {
      attempt->refuse();
      continue;
    }
    ServePlace place = [tasks = guard.tasks, serving_bound](const std::string& peer,
                                                            Task<void> serving) -> Result<void> {
      TaskBound bound = serving_bound;
      bound.key = peer;
      LR_TRY(tasks->serving.spawn(bound, std::move(serving)));
      return {};
    };
    (void)guard.tasks->admitting.spawn({.limit = limits.admissions},
                                       admit_incoming(std::move(*attempt), shared, std::move(place)));
  }
}

Task<void> admit_incoming(quic::Incoming attempt, AdmissionShared shared, ServePlace take_place) {
  auto handshake = attempt.accept();
  auto accepted = co_await with_timeout(shared.timing.handshake, std::move(handshake),
                                        Error(ErrorKind::TimedOut, "handshake timed out"));
  if (!accepted) co_return;
  ConnectionPtr conn = std::move(*accepted);

  auto fingerprint = connection_fingerprint(*conn);
  if (!fingerprint) {
    conn->close(kRefusedCode, kIdentityMissing);
    co_return;
  }
  const std::string peer = fingerprint->text();
  expire_admission(*shared.admission_windows, *shared.admitted_peers, peer, std::nullopt, shared.unix_clock());
  if (!shared.admitted_peers->with([&](const PeerSet& s) { return s.contains(peer); })) {
    conn->close(kRefusedCode, kNotAdmitted);
    co_return;
  }

  const bool nominating = shared.nominating_peers->contains(peer);
  std::string route_key = peer;
  if (nominating) {
    auto exchange = puncher::exchange_nomination(*conn, peer, shared.own_fingerprint, *shared.nomination_tickets);
    auto key = co_await with_timeout(shared.timing.nomination, std::move(exchange),
                                     Error(ErrorKind::TimedOut, "nomination timed out"));
    if (!key) {
      conn->close(kOwnerGoneCode, kInvalidNomination);
      co_return;
    }
    route_key = std::move(*key);
  }

  auto route = shared.incoming_routes->with([&](const RouteTable& routes) -> std::optional<IncomingRoute> {
    auto it = routes.find(route_key);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  });
  if (route) {
    if (route->try_send(conn) != Offer::Ok) conn->close(kOwnerGoneCode, kRouteFull);
    co_return;
  }
  if (nominating && !route_key.ends_with(":0")) {
    conn->close(kOwnerGoneCode, kRouteCancelled);
    co_return;
  }

  auto ctx = shared.file_service->with([](const auto& slot) { return slot; });
  if (!ctx) {
    conn->close(kRefusedCode, kNoFileService);
    co_return;
  }
  server::ConnectionCloser closer = [c = conn](std::uint64_t code, std::string_view reason) {
    c->close(code, reason);
  };
  auto serving = server::accept_request_streams(conn, peer, std::move(ctx), std::move(closer), nullptr,
                                                shared.timing.serve);
  if (!take_place) {
    co_await std::move(serving);
    co_return;
  }
  if (auto placed = take_place(peer, std::move(serving)); !placed) conn->close(kRefusedCode, placed.error().text());
}

}  // namespace linkrill::node
