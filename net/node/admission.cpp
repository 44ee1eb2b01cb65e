// The accept loop and the admission of one incoming connection.
#include <map>
#include <utility>

#include "net/node/node.hpp"
#include "net/puncher/nomination.hpp"

namespace linkrill::node {

namespace {

// The accept loop's tasks: attempts in their handshake or nomination (the
// places the endpoint's attempts compete for), and served connections,
// counted per peer.
struct Places {
  std::map<std::uint64_t, TaskHandle<void>> admitting;
  std::map<std::uint64_t, std::pair<std::string, TaskHandle<void>>> serving;
  std::map<std::string, std::size_t> per_peer;
};
using PlaceTable = Locked<Places>;

// Aborts every admission and served connection still running when the
// loop ends, however it ends.
struct AbortAdmissions {
  std::shared_ptr<PlaceTable> table;
  ~AbortAdmissions() {
    auto live = table->with([](Places& p) { return std::exchange(p, Places{}); });
    for (auto& [id, h] : live.admitting) h.abort();
    for (auto& [id, s] : live.serving) s.second.abort();
  }
};

// Moves the attempt `id` from its admission place to a serving place.
Result<void> take_serving_place(PlaceTable& table, std::uint64_t id, const std::string& peer,
                                const NodeLimits& limits) {
  return table.with([&](Places& p) -> Result<void> {
    auto it = p.admitting.find(id);
    if (it == p.admitting.end()) return fail(ErrorKind::Cancelled, "admission over");
    if (p.serving.size() >= limits.served_connections)
      return fail(ErrorKind::WouldBlock, std::string(kConnectionLimit));
    auto& mine = p.per_peer[peer];
    if (mine >= limits.served_per_peer) {
      if (mine == 0) p.per_peer.erase(peer);
      return fail(ErrorKind::WouldBlock, std::string(kPeerConnectionLimit));
    }
    ++mine;
    p.serving.emplace(id, std::pair{peer, std::move(it->second)});
    p.admitting.erase(it);
    return {};
  });
}

Task<void> run_admission(quic::Incoming attempt, AdmissionShared shared, std::shared_ptr<PlaceTable> table,
                         std::uint64_t id) {
  struct Leave {
    std::shared_ptr<PlaceTable> table;
    std::uint64_t id;
    ~Leave() {
      table->with([&](Places& p) {
        p.admitting.erase(id);
        auto it = p.serving.find(id);
        if (it == p.serving.end()) return;
        if (auto n = p.per_peer.find(it->second.first); n != p.per_peer.end() && --n->second == 0)
          p.per_peer.erase(n);
        p.serving.erase(it);
      });
    }
  } leave{table, id};
  const NodeLimits limits = shared.limits;
  ServePlace place = [table, id, limits](const std::string& peer) {
    return take_serving_place(*table, id, peer, limits);
  };
  auto admission = admit_incoming(std::move(attempt), std::move(shared), std::move(place));
  co_await std::move(admission);
}

}  // namespace

Task<void> accept_loop(AdmissionShared shared) {
  auto ex = co_await asio::this_coro::executor;
  AbortAdmissions guard{std::make_shared<PlaceTable>()};
  std::uint64_t next_id = 0;
  for (;;) {
    auto attempt = co_await shared.endpoint->accept();
    if (!attempt) co_return;
    const std::uint64_t id = next_id++;
    // A place is reserved before the task starts, so a task that ends at
    // once still finds its entry to remove.
    bool room = guard.table->with([&](Places& p) {
      if (p.admitting.size() >= shared.limits.admissions) return false;
      p.admitting.emplace(id, TaskHandle<void>());
      return true;
    });
    if (!room) {
      attempt->refuse();
      continue;
    }
    auto handle = spawn(ex, run_admission(std::move(*attempt), shared, guard.table, id));
    guard.table->with([&](Places& p) {
      if (auto it = p.admitting.find(id); it != p.admitting.end()) it->second = handle;
      if (auto it = p.serving.find(id); it != p.serving.end()) it->second.second = handle;
    });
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
  if (take_place) {
    if (auto placed = take_place(peer); !placed) {
      conn->close(kRefusedCode, placed.error().text());
      co_return;
    }
  }
  server::ConnectionCloser closer = [c = conn](std::uint64_t code, std::string_view reason) {
    c->close(code, reason);
  };
  auto serving = server::accept_request_streams(conn, peer, std::move(ctx), std::move(closer), nullptr,
                                                shared.timing.serve);
  co_await std::move(serving);
}

}  // namespace linkrill::node
