// The accept loop and the admission of one incoming connection.
#include <map>

#include "net/node/node.hpp"
#include "net/puncher/nomination.hpp"

namespace linkrill::node {

namespace {

using AdmissionTable = Locked<std::map<std::uint64_t, TaskHandle<void>>>;

// Aborts every admission still running when the loop ends, however it ends.
struct AbortAdmissions {
  std::shared_ptr<AdmissionTable> table;
  ~AbortAdmissions() {
    auto live = table->with([](auto& m) { return std::move(m); });
    for (auto& [id, h] : live) h.abort();
  }
};

Task<void> run_admission(quic::Incoming attempt, AdmissionShared shared, std::shared_ptr<AdmissionTable> table,
                         std::uint64_t id) {
  struct Leave {
    std::shared_ptr<AdmissionTable> table;
    std::uint64_t id;
    ~Leave() {
      table->with([&](auto& m) { m.erase(id); });
    }
  } leave{table, id};
  auto admission = admit_incoming(std::move(attempt), std::move(shared));
  co_await std::move(admission);
}

}  // namespace

Task<void> accept_loop(AdmissionShared shared) {
  auto ex = co_await asio::this_coro::executor;
  AbortAdmissions guard{std::make_shared<AdmissionTable>()};
  std::uint64_t next_id = 0;
  for (;;) {
    auto attempt = co_await shared.endpoint->accept();
    if (!attempt) co_return;
    const std::uint64_t id = next_id++;
    // A place is reserved before the task starts, so a task that ends at
    // once still finds its entry to remove.
    bool room = guard.table->with([&](auto& m) {
      if (m.size() >= shared.limits.admissions) return false;
      m.emplace(id, TaskHandle<void>());
      return true;
    });
    if (!room) {
      attempt->refuse();
      continue;
    }
    auto handle = spawn(ex, run_admission(std::move(*attempt), shared, guard.table, id));
    guard.table->with([&](auto& m) {
      if (auto it = m.find(id); it != m.end()) it->second = handle;
    });
  }
}

Task<void> admit_incoming(quic::Incoming attempt, AdmissionShared shared) {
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
  const std::string peer = *fingerprint;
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
  co_await std::move(serving);
}

}  // namespace linkrill::node
