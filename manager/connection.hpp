// The connection slot: taking the session for a file command (a live
// standby takes the place of a dead primary), the failover of the file
// commands, the teardown and the commit of a connection, the times of the
// connection's life, and the status record the page shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "manager/app_state.hpp"
#include "net/client/calls.hpp"
#include "net/client/download.hpp"
#include "net/client/initiator.hpp"
#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/config/stun_resolution.hpp"
#include "net/node/mapping_tasks.hpp"
#include "net/node/node.hpp"
#include "net/signaling_start/signaling_start.hpp"

namespace ferrant_gui {

inline constexpr std::string_view kNotConnected = "未连接服务器";
inline constexpr std::string_view kConnectionLost = "连接已断开";
inline constexpr std::string_view kSwitchedAway = "已切换到其他服务器";

// Close reasons of the connections the manager gives up (all with code 0).
inline constexpr std::string_view kReasonSwitching = "switching device";
inline constexpr std::string_view kReasonClientClosed = "client closed";
inline constexpr std::string_view kReasonDeviceRemoved = "device removed";
inline constexpr std::string_view kReasonSuperseded = "superseded";
inline constexpr std::string_view kReasonLateCommit = "deadline before commit";
inline constexpr std::string_view kReasonProbeFailed = "application probe failed";
inline constexpr std::uint64_t kStandbyMismatchCode = 6;
inline constexpr std::string_view kReasonStandbyMismatch = "standby fingerprint mismatch";

struct ConnectTiming {
  // The whole connect attempt, and the part of it that punches.
  std::chrono::nanoseconds attempt_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds p2p_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds round_pause = std::chrono::milliseconds(300);
  // Withdrawing a router mapping on disconnect or switch.
  std::chrono::nanoseconds mapping_stop = std::chrono::seconds(3);
  // The standby keeper: its punched round, each direct dial, its probe.
  std::chrono::nanoseconds standby_round = std::chrono::seconds(15);
  std::chrono::nanoseconds standby_dial = std::chrono::milliseconds(1200);
  std::chrono::nanoseconds standby_probe = std::chrono::seconds(5);
  // Every control call of the file commands and of the probes.
  linkrill::client::CallTiming calls;
  // The transfers' retries and deadlines.
  linkrill::client::TransferTiming transfers;
  linkrill::client::InitiatorTiming initiator;
  linkrill::signaling_start::SignalingTiming signaling;
  linkrill::node::MappingTaskTiming mapping;
  linkrill::config::StunResolveOptions stun;
  linkrill::node::NodeOptions node;
};

// The logger of the connection's life.
std::shared_ptr<spdlog::logger> connection_log();

// The hooks' times, or the defaults.
const ConnectTiming& connect_timing(const App& app);

struct ConnectionStatus {
  bool connected = false;
  std::string remote;
  std::string fingerprint;
  std::string mode;
  uint64_t generation = 0;
};
// {connected, remote, fingerprint, mode, generation}, in that order.
nlohmann::ordered_json status_json(const ConnectionStatus& status);

bool session_open(const linkrill::client::Session& session);
// The primary is open, or a standby is present and open.
bool slot_alive(const ActiveConnection& connection);
// With generation 0; callers fill it in.
ConnectionStatus status_of_slot(const std::optional<ActiveConnection>& slot);
// The record of the slot as it is, never promoting a standby.
nlohmann::ordered_json status_snapshot(AppState& state);

// The peer address as the slot shows it (IPv4-mapped addresses as IPv4).
std::string remote_text(const linkrill::quic::SocketAddr& addr);

struct CurrentSessions {
  linkrill::client::Session primary;
  std::optional<linkrill::client::Session> standby;
  uint64_t generation = 0;
};

// Copies of the slot's sessions; a closed primary gives way to an open
// standby first (the generation stays).
linkrill::Result<CurrentSessions> current_session(AppState& state);

// Makes `standby` the primary if the slot still holds generation
// `generation` with the primary whose stable id is `primary_id`.
void promote_standby(AppState& state, uint64_t generation, uint64_t primary_id, linkrill::client::Session standby);

// A failure of the QUIC connection or of one of its streams somewhere in
// the chain, never a cancelled call: told by origin, not by text.
bool is_transport_error(const linkrill::Error& error);

// Closes both sessions with code 0 and `reason`, then lets everything go.
void close_with_reason(ActiveConnection connection, std::string_view reason);

// Aborts the standby keeper, cancels the attempt in flight, raises the
// generation and closes what the slot held; returns the new generation.
linkrill::Result<uint64_t> teardown_session(AppState& state, std::string_view reason);

// Stores `connection` if the generation is still `expected`; otherwise
// closes it ("superseded") and fails with "已切换到其他服务器".
linkrill::Result<ConnectionStatus> replace_session(AppState& state, uint64_t expected, ActiveConnection connection);

// The page commands of this file.
CommandResult metrics_snapshot(AppState& state);
linkrill::Task<CommandResult> client_disconnect(App& app);

template <class Op>
using SlotTask = std::invoke_result_t<Op&, linkrill::client::Session>;

// Runs `op` on the primary; after a transport failure, once more on an
// open standby, which is then promoted. Any failure returned is the
// primary's.
template <class Op>
SlotTask<Op> run_with_failover(AppState& state, Op op) {
  auto current = current_session(state);
  if (!current) co_return std::unexpected(std::move(current).error());
  const uint64_t primary_id = current->primary.connection->stable_id();
  // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
  linkrill::client::Session on_primary = current->primary;
  auto first = co_await op(std::move(on_primary));
  if (first || !is_transport_error(first.error()) || !current->standby || !session_open(*current->standby))
    co_return first;
  linkrill::client::Session on_standby = *current->standby;
  auto second = co_await op(std::move(on_standby));
  if (!second) co_return first;
  promote_standby(state, current->generation, primary_id, std::move(*current->standby));
  co_return second;
}

}  // namespace ferrant_gui
