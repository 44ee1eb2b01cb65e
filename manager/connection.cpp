/*
 * Guards one connection slot that holds a primary session, perhaps a standby, and a generation
 * number. Commands take copies of the sessions under the slot's lock and work on them unlocked, so
 * a later change to the slot is noticed by comparing generation and connection id. Teardown raises
 * the generation, which makes a commit begun earlier fail. Moving a standby into the primary's
 * place leaves the generation alone, because the peer stays the same. Sessions pushed out of the
 * slot are mostly kept in a local and destroyed after the lock is released.
 */
#include "manager/connection.hpp"

#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/quic/quic.hpp"
#include "net/stun/stun.hpp"

namespace ferrant_gui {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::Result;
using linkrill::client::Session;

std::shared_ptr<spdlog::logger> connection_log() { return linkrill::log::get("ferrant_gui::connection"); }

// The defaults are a function static, so the reference stays valid for the program's life; the
// other one lives only as long as the hooks keep their timing.
const ConnectTiming& connect_timing(const App& app) {
  static const ConnectTiming defaults;
  return app.connect.timing ? *app.connect.timing : defaults;
}

linkrill::config::NetworkConfig ConnectHooks::config() const {
  return load_config ? load_config() : linkrill::config::load_config_with_fallback();
}

nlohmann::ordered_json status_json(const ConnectionStatus& status) {
  nlohmann::ordered_json s;
  s["connected"] = status.connected;
  s["remote"] = status.remote;
  s["fingerprint"] = status.fingerprint;
  s["mode"] = status.mode;
  s["generation"] = status.generation;
  return s;
}

// A session without a connection counts as closed, so callers need no null check of their own.
bool session_open(const Session& session) { return session.connection && !session.connection->is_closed(); }

bool slot_alive(const ActiveConnection& connection) {
  return session_open(connection.primary) || (connection.standby && session_open(*connection.standby));
}

// `connected` can be true through the standby alone, while remote and fingerprint still describe
// the primary.
ConnectionStatus status_of_slot(const std::optional<ActiveConnection>& slot) {
  if (!slot) return {};
  return ConnectionStatus{slot_alive(*slot), slot->remote, slot->primary.peer_fingerprint, slot->mode, 0};
}

nlohmann::ordered_json status_snapshot(AppState& state) {
  return state.connection.with([&](const std::optional<ActiveConnection>& slot) {
    auto status = status_of_slot(slot);
    // Read under the slot's lock, where teardown also raises it, so the record never pairs an old
    // slot with a new number.
    status.generation = state.generation.load();
    return status_json(status);
  });
}

std::string remote_text(const linkrill::quic::SocketAddr& addr) {
  return linkrill::stun::socket_addr_text(linkrill::stun::canonical_socket_addr(addr));
}

Result<CurrentSessions> current_session(AppState& state) {
  // A promoted-away primary is let go outside the lock.
  std::optional<Session> released;
  auto taken = state.connection.with([&](std::optional<ActiveConnection>& slot) -> Result<CurrentSessions> {
    if (!slot) return linkrill::fail(ErrorKind::NotFound, std::string(kNotConnected));
    // Checked before either session is handed out, even when the primary is open: failover must
    // not reach a different peer.
    if (slot->standby && slot->standby->peer_fingerprint != slot->primary.peer_fingerprint)
      return linkrill::fail(ErrorKind::InvalidData, std::string(linkrill::client::kTextFingerprintMismatch));
    if (!session_open(slot->primary) && slot->standby) {
      // The exchange leaves the slot's standby empty; a plain move would leave an engaged optional
      // holding a moved-from session.
      std::optional<Session> standby = std::exchange(slot->standby, std::nullopt);
      if (session_open(*standby)) {
        // The address is read before the next line moves the standby away.
        slot->remote = remote_text(standby->remote);
        released = std::exchange(slot->primary, std::move(*standby));
      } else {
        released = std::move(standby);
      }
    }
    // Reached with a closed primary when there was no standby or it was closed too.
    if (!session_open(slot->primary)) return linkrill::fail(ErrorKind::Closed, std::string(kConnectionLost));
    return CurrentSessions{slot->primary, slot->standby, state.generation.load()};
  });
  return taken;
}

void promote_standby(AppState& state, uint64_t generation, uint64_t primary_id, Session standby) {
  std::optional<Session> released;
  state.connection.with([&](std::optional<ActiveConnection>& slot) {
    // The caller ran its command without the lock, so the slot may have changed. If it started at
    // generation 4 and a teardown made it 5, the standby is dropped instead of entering the new
    // slot.
    if (state.generation.load() != generation || !slot || !slot->primary.connection ||
        slot->primary.connection->stable_id() != primary_id) {
      released = std::move(standby);
      return;
    }
    slot->remote = remote_text(standby.remote);
    released = std::exchange(slot->primary, std::move(standby));
    // The slot's own copy is cleared, otherwise one session would be both primary and standby.
    slot->standby.reset();
  });
}

bool is_transport_error(const Error& error) {
  // Cancellation is tested first because a cancelled call can carry a lost connection as its
  // cause, and it must not trigger a retry.
  return !linkrill::client::is_cancelled(error) && linkrill::quic::is_transport_error(error);
}

namespace {

void close_sessions(const ActiveConnection& connection, std::string_view reason) {
  if (connection.primary.connection) connection.primary.connection->close(0, reason);
  if (connection.standby && connection.standby->connection) connection.standby->connection->close(0, reason);
}

}  // namespace

void close_with_reason(ActiveConnection connection, std::string_view reason) { close_sessions(connection, reason); }

Result<uint64_t> teardown_session(AppState& state, std::string_view reason) {
  // The old connection is closed under the lock, so that whoever sees the
  // new generation never finds it open; its node goes after the lock.
  std::optional<ActiveConnection> old;
  const uint64_t generation = state.connection.with([&](std::optional<ActiveConnection>& slot) {
    // The other two locks are taken inside the slot's lock. Code that nests them the other way
    // round could deadlock with this.
    state.standby_task.with([](std::optional<linkrill::TaskHandle<void>>& task) {
      if (auto keeper = std::exchange(task, std::nullopt)) keeper->abort();
    });
    state.attempt_cancel.with([](std::optional<linkrill::OneShotSender<bool>>& cancel) {
      if (auto sender = std::exchange(cancel, std::nullopt)) sender->send(true);
    });
    // fetch_add returns the value before the addition, so a first teardown turns 0 into 1 and
    // returns 1.
    const uint64_t next = state.generation.fetch_add(1) + 1;
    old = std::exchange(slot, std::nullopt);
    if (old) close_sessions(*old, reason);
    return next;
  });
  return generation;
}

Result<ConnectionStatus> replace_session(AppState& state, uint64_t expected, ActiveConnection connection) {
  std::optional<ActiveConnection> displaced;
  auto stored = state.connection.with([&](std::optional<ActiveConnection>& slot) -> std::optional<ConnectionStatus> {
    // Leaving here keeps `connection` unmoved, which is why it can still be closed below.
    if (state.generation.load() != expected) return std::nullopt;
    displaced = std::exchange(slot, std::move(connection));
    auto status = status_of_slot(slot);
    status.generation = state.generation.load();
    return status;
  });
  if (!stored) {
    close_with_reason(std::move(connection), kReasonSuperseded);
    return linkrill::fail(ErrorKind::Cancelled, std::string(kSwitchedAway));
  }
  return *stored;
}

CommandResult metrics_snapshot(AppState& state) {
  return nlohmann::ordered_json(linkrill::telemetry::telemetry_snapshot(state.metrics));
}

linkrill::Task<CommandResult> client_disconnect(App& app) {
  // The node is fetched first because the teardown empties the slot, and the mapping can only be
  // withdrawn through it.
  std::shared_ptr<linkrill::node::PeerNode> node = app.state.connection.with(
      [](const std::optional<ActiveConnection>& slot) { return slot ? slot->node : nullptr; });
  auto torn = teardown_session(app.state, kReasonClientClosed);
  if (!torn) co_return std::unexpected(torn.error().message());
  if (node) {
    auto stop = linkrill::with_timeout(connect_timing(app).mapping_stop, linkrill::node::stop_port_mapping(node),
                                       Error(ErrorKind::TimedOut, "mapping stop timed out"));
    auto stopped = co_await std::move(stop);
    // A failed or late withdrawal is logged and the disconnect still succeeds, so the page waits
    // at most about `mapping_stop` for it.
    if (!stopped)
      connection_log()->warn("映射撤销未完成，等待租约自然过期：{}", stopped.error().message());
    node.reset();
  }
  ConnectionStatus empty;
  empty.generation = app.state.generation.load();
  co_return status_json(empty);
}

}  // namespace ferrant_gui
