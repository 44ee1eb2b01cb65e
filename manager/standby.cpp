/*
 * Gives the connected server a second connection over the other IP family, kept in the slot beside
 * the primary. start_standby_keeper takes a snapshot of the slot and spawns standby_keeper, which
 * obtains a connection by a signalled round or by direct dials, checks its fingerprint, probes it
 * with a listing and stores it. The slot may change while that runs, so the snapshot is compared
 * with it again just before the store.
 */
#include "manager/standby.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "manager/connection.hpp"
#include "net/client/calls.hpp"
#include "net/client/initiator.hpp"
#include "net/common/hash.hpp"
#include "net/common/timeout.hpp"
#include "net/config/text.hpp"
#include "net/transport/tls_config.hpp"

namespace ferrant_gui {

namespace {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::Task;
using linkrill::client::FamilyFilter;
using linkrill::node::ConnectionPtr;
using linkrill::node::PeerNode;

inline constexpr std::size_t kMaxDirectCandidates = 3;

// What the keeper was started for.
struct KeeperInputs {
  // Shared ownership keeps the node alive for the keeper even if the slot is emptied meanwhile.
  std::shared_ptr<PeerNode> node;
  std::string fingerprint;
  uint64_t generation = 0;
  // Together with the generation, tells whether the slot still holds the primary this standby was
  // made for.
  uint64_t primary_id = 0;
  bool primary_ipv6 = false;
};

// The first link of the node's table that can still carry a round.
std::optional<linkrill::signaling::SignalingLink> usable_link(PeerNode& node) {
  // A QUIC link needs a connection that is present and not closed; a link of another kind is taken
  // as it is. The result is a copy, so it does not depend on the table once with() has returned.
  return node.signaling_links()->with([](const linkrill::node::LinkTable& table) {
    std::optional<linkrill::signaling::SignalingLink> found;
    for (const auto& [id, entry] : table) {
      if (!entry.link) continue;
      const auto* quic = std::get_if<linkrill::signaling::QuicLink>(entry.link.get());
      if (!quic || (quic->connection && !quic->connection->is_closed())) {
        found = *entry.link;
        break;
      }
    }
    return found;
  });
}

// A punched round of the other family over a live link.
Task<std::optional<ConnectionPtr>> signalled_standby(const KeeperInputs& in, const ConnectTiming& timing) {
  auto link = usable_link(*in.node);
  if (!link) co_return std::nullopt;
  const auto filter = in.primary_ipv6 ? FamilyFilter::Ipv4 : FamilyFilter::Ipv6;
  auto round = linkrill::with_timeout(timing.standby_round,
                                      linkrill::client::client_signal_session(in.node, *link, in.fingerprint,
                                                                              linkrill::random_array<16>(), 1, filter,
                                                                              timing.initiator),
                                      Error(ErrorKind::TimedOut, "standby round timed out"));
  auto conn = co_await std::move(round);
  // A timeout and a failed round end alike, without a standby.
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

// Dials, one after the other, up to 3 of the server's last candidates of the
// other family; the first that proves the expected identity is kept.
Task<std::optional<ConnectionPtr>> dialled_standby(const KeeperInputs& in, const ConnectTiming& timing) {
  // The candidates are copied out, so the cache is not held during the dials, each of which may
  // last up to standby_dial.
  auto candidates = in.node->peer_address_cache().with(
      [&](PeerNode::AddressCache& cache) -> std::optional<std::vector<linkrill::node::SocketAddr>> {
        auto it = cache.find(in.fingerprint);
        if (it == cache.end()) return std::nullopt;
        return it->second.first;
      });
  if (!candidates) co_return std::nullopt;
  auto kept = linkrill::client::apply_family_filter(std::move(*candidates),
                                                    in.primary_ipv6 ? FamilyFilter::Ipv4 : FamilyFilter::Ipv6);
  // Cut after filtering, so that addresses of the primary's family take no places. With an IPv6
  // primary and the candidates v6, v6, v6, v4, v4, both v4 addresses are dialled; cutting first
  // would have left none.
  if (kept.size() > kMaxDirectCandidates) kept.resize(kMaxDirectCandidates);
  for (const auto& addr : kept) {
    auto dial = linkrill::with_timeout(timing.standby_dial,
                                       in.node->endpoint()->connect(addr, std::string(linkrill::transport::kServerName)),
                                       Error(ErrorKind::TimedOut, "standby dial timed out"));
    auto conn = co_await std::move(dial);
    if (!conn) continue;
    // An answer at a remembered address does not prove which server gave it, so the fingerprint
    // decides. On a mismatch the loop closes the connection and tries the next address.
    auto presented = linkrill::node::connection_fingerprint(**conn);
    if (presented && *presented == in.fingerprint) {
      connection_log()->info("备连接建立: {}", remote_text(addr));
      co_return std::move(*conn);
    }
    // Only a confirmed handshake lets the close carry its code and reason.
    auto confirmed = linkrill::with_timeout(timing.standby_dial, (*conn)->handshake_confirmed(),
                                            Error(ErrorKind::TimedOut, "handshake not confirmed"));
    (void)co_await std::move(confirmed);
    (*conn)->close(kStandbyMismatchCode, kReasonStandbyMismatch);
  }
  co_return std::nullopt;
}

// One pass, no retries; every failure ends it quietly.
Task<void> standby_keeper(AppState* state, linkrill::Executor executor, KeeperInputs in, ConnectTiming timing,
                          std::shared_ptr<linkrill::client::AttemptGuard> link) {
  std::optional<ConnectionPtr> conn;
  // The choice is exclusive: if the chosen way brings no connection, the other is not tried.
  if (in.node->nominating_peers()->contains(in.fingerprint)) {
    conn = co_await signalled_standby(in, timing);
  } else {
    conn = co_await dialled_standby(in, timing);
  }
  if (!conn) co_return;
  // Also covers the signalled way, which compares no fingerprint in this code, and yields the
  // session that is probed and stored.
  auto session = linkrill::client::check_pinned_fingerprint(executor, *conn, in.fingerprint);
  if (!session) co_return;
  // From here the guard holds the connection; take() is called only where the session is stored,
  // so on every other exit the guard still has it when it is destroyed.
  linkrill::client::StandbyGuard guard(*conn);
  // The call consumes the session it is given, so the probe gets a copy and the original is left
  // for the slot.
  linkrill::client::Session on_probe = *session;
  auto probe = linkrill::with_timeout(timing.standby_probe,
                                      linkrill::client::list_dir_rpc(std::move(on_probe), "", timing.calls),
                                      Error(ErrorKind::TimedOut, "standby probe timed out"));
  auto listed = co_await std::move(probe);
  if (!listed) co_return;
  // Declared outside the lambda so that a standby being replaced is destroyed after the visit to
  // the slot, not during it.
  std::optional<linkrill::client::Session> released;
  state->connection.with([&](std::optional<ActiveConnection>& slot) {
    // The generation alone would miss a primary exchanged without a new generation, hence the
    // comparison of the connection's id and the fingerprint as well.
    if (state->generation.load() != in.generation || !slot || !slot->primary.connection ||
        slot->primary.connection->stable_id() != in.primary_id ||
        slot->primary.peer_fingerprint != session->peer_fingerprint)
      return;
    released = std::exchange(slot->standby, std::move(*session));
    guard.take();
  });
  // The attempt's link goes with the keeper, after the store.
  link.reset();
}

}  // namespace

// Succeeds even when nothing is started: if the slot is empty or belongs to another generation,
// the link is simply let go on return.
linkrill::Result<void> start_standby_keeper(App& app, uint64_t generation,
                                            std::shared_ptr<linkrill::client::AttemptGuard> link) {
  AppState& state = app.state;
  state.connection.with([&](std::optional<ActiveConnection>& slot) {
    if (state.generation.load() != generation || !slot || !slot->node || !slot->primary.connection) return;
    KeeperInputs in{slot->node, slot->primary.peer_fingerprint, generation, slot->primary.connection->stable_id(),
                    linkrill::client::remote_is_ipv6(*slot->primary.connection)};
    // The check, the snapshot and the spawn share one visit to the slot, so the keeper describes
    // exactly the connection that was checked. It keeps a bare pointer to the state, which
    // therefore has to outlive it.
    auto task = linkrill::spawn(app.executor, standby_keeper(&state, app.executor, std::move(in), connect_timing(app),
                                                             std::move(link)));
    state.standby_task.with([&](std::optional<linkrill::TaskHandle<void>>& stored) { stored = std::move(task); });
  });
  return {};
}

}  // namespace ferrant_gui
