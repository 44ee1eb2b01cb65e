/*
 * Takes a connect command from the stored device list to a committed connection, and returns
 * either the status or a text for the page. The input checks come first, then the teardown of the
 * old session, which yields the generation number that the later steps carry. The attempt then
 * races a cancel signal and a timer: it builds a node, opens signalling, punches, checks the
 * certificate and probes, each step using what the one before produced. It works outside the
 * shared slot, so an attempt that fails or loses the race leaves nothing there. The connection is
 * committed after the attempt has won within budget, and the standby keeper starts last, taking
 * over the signalling link.
 */
#include "manager/connect.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "manager/connection.hpp"
#include "manager/devices.hpp"
#include "manager/standby.hpp"
#include "net/client/calls.hpp"
#include "net/client/initiator.hpp"
#include "net/common/hash.hpp"
#include "net/common/runtime.hpp"
#include "net/common/timeout.hpp"
#include "net/config/text.hpp"
#include "net/node/mapping_tasks.hpp"
#include "net/transport/identity.hpp"

namespace ferrant_gui {

namespace {

using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::Result;
using linkrill::Task;
using linkrill::telemetry::ConnectOutcome;
using linkrill::telemetry::ConnectSession;

// Stage ids of the telemetry record.
enum Stage : std::uint8_t {
  // The ids do not follow the order of the run: an attempt records kStageNode before
  // kStageSignaling.
  kStageSignaling = 0,
  kStageNode = 1,
  kStagePunch = 2,
  kStageIdentity = 3,
  kStageProbe = 4,
  kStageCommit = 5,
};

Error failure(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

// The configuration checks made before anything is torn down.
Result<void> check_configuration(const linkrill::config::NetworkConfig& config, std::string_view fingerprint) {
  LR_TRY(linkrill::config::check_https_targets(config.https_signaling_servers, config.expected_cluster_id));
  // Only success matters here: the pins found for a server are dropped, and the first error ends
  // the checks.
  for (const auto& server : linkrill::config::signaling_server_strings(config))
    LR_TRY(linkrill::config::trusted_signaling_pins(config, server));
  // One kind of server is enough; the refusal needs both lists to be empty.
  if (!config.has_rendezvous_servers() && config.https_signaling_servers.empty())
    return linkrill::fail(ErrorKind::InvalidInput, std::string(kTextNotConfigured));
  if (!is_hex_fingerprint(fingerprint)) return linkrill::fail(ErrorKind::InvalidInput, std::string(kTextBadServerNumber));
  return {};
}

// Marks and records the stages of one attempt on its session's clock.
class Stages {
 public:
  // Keeps a reference, so the session must outlive this object.
  Stages(ConnectSession& session, std::chrono::nanoseconds budget) : session_(session), budget_(budget) {}
  void start() { started_ = linkrill::telemetry::session_elapsed(session_); }
  // Records `stage` from its start to now, and starts the next one here.
  void record(std::uint8_t stage) {
    // The clock is read once for both uses, so stages join without a gap: a stage recorded at 100
    // ms ends there and the next one starts at 100 ms.
    const auto now = linkrill::telemetry::session_elapsed(session_);
    linkrill::telemetry::record_stage(session_, stage, started_, now, budget_);
    started_ = now;
  }

 private:
  ConnectSession& session_;
  std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds started_{0};
};

// Two rounds 300 ms apart with one session id; the last failure is kept.
Task<Result<linkrill::node::ConnectionPtr>> punch_rounds(std::shared_ptr<linkrill::node::PeerNode> node,
                                                         linkrill::signaling::SignalingLink link,
                                                         std::string fingerprint, const ConnectTiming* timing) {
  // Refused before any round is spent. connect_attempt logs this text and shows the page its
  // general connect failure instead.
  if (linkrill::config::equal_ignore_ascii_case(fingerprint, node->identity().fingerprint))
    co_return linkrill::fail(ErrorKind::InvalidInput, std::string(kTextOwnNumber));
  const auto session_id = linkrill::random_array<16>();
  std::optional<Error> last;
  // A server at its limit of running punch tasks drops a request without a
  // word: the first round waits for the Ready at most a third of the punch
  // budget, so the second still has the time to get in.
  auto first_round = timing->initiator;
  // With a 12 s punch budget and a Ready wait of 15 s, the first round waits 4 s. A wait already
  // shorter than a third stays as it is, and round two uses the unchanged settings.
  first_round.ready_wait = std::min(first_round.ready_wait, timing->p2p_budget / 3);
  for (std::uint32_t round = 1; round <= 2; ++round) {
    // A pause that fails ends the rounds with its own error, so no second round starts.
    if (round == 2) LR_CO_TRY(co_await linkrill::sleep_for(timing->round_pause));
    auto conn = co_await linkrill::client::client_signal_session(node, link, fingerprint, session_id, round,
                                                                 linkrill::client::FamilyFilter::Any,
                                                                 round == 1 ? first_round : timing->initiator);
    if (conn) co_return std::move(*conn);
    // A cancel is not a failed round: it skips the retry and keeps its error kind, by which
    // connect_attempt recognises it.
    if (linkrill::client::is_cancelled(conn.error())) co_return std::unexpected(std::move(conn).error());
    connection_log()->warn("第 {} 轮打洞失败: {}", round, conn.error().message());
    last = std::move(conn).error();
  }
  co_return linkrill::fail(last ? std::move(*last) : failure(std::string(kTextPunchFailed)));
}

// Stops the previous node's router mapping, then makes the attempt.
Task<Result<AttemptResult>> switch_connection(App& app, std::shared_ptr<linkrill::node::PeerNode> old_node,
                                              std::string fingerprint, ConnectSession& session) {
  if (old_node) {
    // Runs inside the race of connect_select, so the time spent here counts against the attempt
    // budget. A failure is only logged, and the new attempt goes ahead.
    auto stop = linkrill::with_timeout(connect_timing(app).mapping_stop, linkrill::node::stop_port_mapping(old_node),
                                       Error(ErrorKind::TimedOut, "mapping stop timed out"));
    auto stopped = co_await std::move(stop);
    if (!stopped) connection_log()->warn("切换连接时映射撤销未完成，等待租约自然过期");
    // Lets go of the old node now; otherwise this coroutine would hold it for the whole of the new
    // attempt.
    old_node.reset();
  }
  co_return co_await connect_attempt(app, std::move(fingerprint), session);
}

// Types of their own keep a cancel and a timeout apart from an error that the attempt itself
// returned, so the caller need not inspect error kinds.
struct CancelledBranch {};
struct TimedOutBranch {};
using Selected = std::variant<CancelledBranch, TimedOutBranch, Result<AttemptResult>>;

// The cancel handle first, then the attempt under its budget; the cancel
// wins when both are ready.
Task<Selected> connect_select(linkrill::OneShotReceiver<bool>& cancel, Task<Result<AttemptResult>> attempt,
                              std::chrono::nanoseconds budget) {
  using namespace asio::experimental::awaitable_operators;
  // A cancel may have come in before the race starts; then the attempt's coroutine is never run.
  if (cancel.try_recv()) co_return CancelledBranch{};
  // The receiver is a parameter, not a capture: parameters live in the coroutine's frame, captures
  // only in the lambda object.
  auto cancelled = [](linkrill::OneShotReceiver<bool>* rx) -> Task<Result<bool>> { co_return co_await rx->recv(); };
  auto timer = [](std::chrono::nanoseconds d) -> Task<Result<void>> { co_return co_await linkrill::sleep_for(d); };
  // The first branch to finish cancels the other two, and the await returns once all have ended.
  // An attempt that returns an error value also counts as finished. The index follows the
  // operands: 0 cancel, 1 timer, 2 attempt.
  auto raced = co_await (cancelled(&cancel) || timer(budget) || std::move(attempt));
  // The receiver is asked again because a cancel can arrive while the losing branches wind down.
  // The received value is not looked at, so a recv that ended in an error counts as a cancel too.
  if (raced.index() == 0 || cancel.try_recv()) co_return CancelledBranch{};
  if (raced.index() == 1) co_return TimedOutBranch{};
  co_return std::move(std::get<2>(raced));
}

// Drops the attempt's cancel sender unless a newer attempt put its own there.
void drop_cancel_sender(AppState& state, uint64_t generation) {
  // Nested in the same order as at the installation, connection first and then attempt_cancel; the
  // reverse order elsewhere could deadlock. If attempt 3 ends when the generation is already 4,
  // the numbers differ and the newer sender stays.
  state.connection.with([&](std::optional<ActiveConnection>&) {
    if (state.generation.load() != generation) return;
    state.attempt_cancel.with([](std::optional<linkrill::OneShotSender<bool>>& sender) { sender.reset(); });
  });
}

}  // namespace

// Every stage needs the result of the one before, and a failure returns at once. Causes are mostly
// logged in detail while the caller gets a text fit for the page; a cancel during punching is
// passed on unchanged.
Task<Result<AttemptResult>> connect_attempt(App& app, std::string fingerprint, ConnectSession& session) {
  const ConnectTiming& timing = connect_timing(app);
  auto log = connection_log();
  // The configuration file is read on the pool: a hung disk must not stop
  // the network thread.
  const App* reader = &app;
  auto read_config = [reader] { return reader->connect.config(); };
  const auto config = co_await linkrill::spawn_blocking(std::move(read_config));
  // This is a second reading of the configuration, after the one connect_device checked, so the
  // servers may have gone in between.
  if (!config.has_rendezvous_servers() && config.https_signaling_servers.empty())
    co_return linkrill::fail(failure(std::string(kTextNoSignalingTarget)));
  auto dir = app.data_dir();
  if (!dir) co_return linkrill::fail(failure("数据目录不可用: " + dir.error().message()));
  const auto identity_dir = *dir / "identity";
  // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
  auto load_identity = [identity_dir] {
    // The folder's own lock refuses a second loader outright; two quick
    // connects of this process take their turns instead.
    static std::mutex one_loader;
    // Held for the whole load. The wait blocks a pool thread, not the network thread.
    std::lock_guard hold(one_loader);
    return linkrill::transport::load_or_create_identity(identity_dir);
  };
  auto loading = linkrill::spawn_blocking(std::move(load_identity));
  auto identity = co_await std::move(loading);
  if (!identity) {
    log->warn("初始化失败详情: {}", identity.error().message());
    co_return linkrill::fail(failure(std::string(kTextInitFailed)));
  }
  Stages stages(session, timing.attempt_budget);
  // Starts after the identity is loaded, so that time, and what connect_device did earlier,
  // belongs to no stage.
  stages.start();

  auto stun = co_await linkrill::config::resolve_stun_servers(config, timing.stun);
  auto built = linkrill::node::build_node_endpoint(app.executor, std::move(*identity), std::move(stun), timing.node);
  if (!built) {
    log->warn("初始化失败详情: {}", built.error().message());
    co_return linkrill::fail(failure(std::string(kTextInitFailed)));
  }
  std::shared_ptr<linkrill::node::PeerNode> node = std::move(*built);
  // Called before mapping and signalling, so an observer learns of the node even when a later step
  // fails.
  if (app.connect.on_node) app.connect.on_node(node);
  node->set_prediction_servers(config.prediction_stun_addrs);
  node->set_mapping_confirm_servers(config.mapping_confirmation_stun_addrs);
  if (config.port_mapping) {
    // The mapping settings are checked even when mapping is disabled, so bad ones fail the attempt
    // either way. Valid but disabled settings leave `mapped` at its default, success.
    auto checked = linkrill::config::check_port_mapping_config(*config.port_mapping);
    Result<void> mapped;
    if (!checked) {
      mapped = linkrill::fail(std::move(checked).error());
    } else if (config.port_mapping->enabled) {
      mapped = co_await linkrill::node::start_port_mapping(node, config.port_mapping, timing.mapping);
    }
    if (!mapped) co_return linkrill::fail(failure(std::string(kTextMappingFailed) + mapped.error().message()));
  }
  // Covers the STUN lookup, the building of the node and the router mapping together.
  stages.record(kStageNode);

  std::optional<std::filesystem::path> trust_store = *dir / "signaling-tofu.txt";
  auto opened = co_await linkrill::signaling_start::start_signaling_client(node, config, std::move(trust_store),
                                                                           timing.signaling);
  if (!opened) {
    log->warn("连接服务失败详情: {}", opened.error().message());
    co_return linkrill::fail(failure(std::string(kTextSignalingFailed) + opened.error().message()));
  }
  stages.record(kStageSignaling);
  // From here each early return drops the last holder and so closes the link; only a successful
  // result carries it further.
  auto link = std::make_shared<linkrill::client::AttemptGuard>(*opened);

  // One budget spans both rounds and the pause between them. When it runs out, its text goes to
  // the log only, and the page sees the general connect failure.
  auto rounds = linkrill::with_timeout(timing.p2p_budget, punch_rounds(node, link->link(), fingerprint, &timing),
                                       failure(std::string(kTextP2pBudget)));
  auto punched = co_await std::move(rounds);
  if (!punched) {
    if (linkrill::client::is_cancelled(punched.error())) co_return std::unexpected(std::move(punched).error());
    log->warn("建立连接失败详情: {}", punched.error().message());
    co_return linkrill::fail(failure(std::string(kTextConnectFailed)));
  }
  stages.record(kStagePunch);

  // Comes before the first request, so nothing is asked of a peer whose certificate does not match
  // the number.
  auto checked = linkrill::client::check_pinned_fingerprint(app.executor, *punched, fingerprint);
  if (!checked) {
    log->warn("身份校验失败详情: {}", checked.error().message());
    co_return linkrill::fail(failure(std::string(kTextIdentityFailed)));
  }
  stages.record(kStageIdentity);
  // The session may have no record, hence the test. The family is 1 for IPv6 and 0 otherwise.
  if (auto* record = session.record()) record->family = linkrill::client::remote_is_ipv6(**punched) ? 1 : 0;

  ActiveConnection active{*checked, remote_text(checked->remote), "p2p", std::nullopt, node};
  // Both outcomes of the listing take the connection out again. It stays with the guard only if
  // the attempt is cut short while the listing runs.
  linkrill::client::ProbeGuard probe({*punched});
  if (auto* record = session.record()) ++record->probe_count;
  linkrill::client::Session on_probe = *checked;
  auto listed = co_await linkrill::client::list_dir_rpc(std::move(on_probe), "", timing.calls);
  // Recorded before the result is looked at, so a failed probe leaves its time in the record; the
  // earlier stages are recorded on success only.
  stages.record(kStageProbe);
  if (!listed) {
    probe.remove(*punched);
    // The guard has let go by now, so the server sees the connection close with this reason.
    close_with_reason(std::move(active), kReasonProbeFailed);
    co_return linkrill::fail(failure(std::string(kTextProbeFailed) + listed.error().message()));
  }
  probe.remove(*punched);
  co_return AttemptResult{std::move(active), std::move(link)};
}

Task<CommandResult> connect_device(App& app, uint64_t device_id) {
  AppState& state = app.state;
  const ConnectTiming& timing = connect_timing(app);
  ConnectSession session = linkrill::telemetry::begin_connect_session(state.metrics);
  auto finish = [&](ConnectOutcome outcome) {
    // An outcome that is already waiting to be finalized is kept, not overwritten.
    if (auto* record = session.record(); record && !record->finalize_pending) session.set_outcome(outcome);
    linkrill::telemetry::finalize_if_pending(session);
  };

  // The list and the configuration are files: read on the pool.
  const App* reader = &app;
  auto read_files = [reader] { return std::pair(load_devices(*reader), reader->connect.config()); };
  const auto files = co_await linkrill::spawn_blocking(std::move(read_files));
  const auto& [devices, config] = files;
  auto device = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == device_id; });
  if (device == devices.end()) {
    finish(ConnectOutcome::Configuration);
    co_return std::unexpected(std::string(kNoSuchDevice));
  }
  const std::string fingerprint = device->fingerprint;
  if (auto checked = check_configuration(config, fingerprint); !checked) {
    finish(ConnectOutcome::Configuration);
    co_return std::unexpected(std::string(kTextBadConfiguration) + checked.error().message());
  }

  // Taken before the teardown, while the slot still holds the connection; switch_connection needs
  // the node to withdraw its router mapping.
  std::shared_ptr<linkrill::node::PeerNode> old_node = state.connection.with(
      [](const std::optional<ActiveConnection>& slot) { return slot ? slot->node : nullptr; });
  auto torn = teardown_session(state, kReasonSwitching);
  if (!torn) co_return std::unexpected(torn.error().message());
  const uint64_t generation = *torn;

  auto [sender, cancel] = linkrill::oneshot<bool>();
  // Compares and installs in one step. If this teardown gave 5 and a second connect has since made
  // it 6, no sender is installed and the command ends as cancelled before any node is built.
  const bool installed = state.connection.with([&](std::optional<ActiveConnection>&) {
    if (state.generation.load() != generation) return false;
    state.attempt_cancel.with([&](std::optional<linkrill::OneShotSender<bool>>& slot) { slot = std::move(sender); });
    return true;
  });
  if (!installed) co_return std::unexpected(std::string(kAttemptCancelled));

  // Only creates the coroutine; it first runs inside connect_select. It refers to `app` and
  // `session`, which must live until the race is over.
  auto attempt = switch_connection(app, std::move(old_node), fingerprint, session);
  Selected selected = co_await connect_select(cancel, std::move(attempt), timing.attempt_budget);
  // Done before the outcome is examined, so every path below leaves no stale sender behind.
  drop_cancel_sender(state, generation);

  if (std::holds_alternative<CancelledBranch>(selected)) {
    finish(ConnectOutcome::Cancelled);
    co_return std::unexpected(std::string(kAttemptCancelled));
  }
  if (std::holds_alternative<TimedOutBranch>(selected)) {
    finish(ConnectOutcome::Timeout);
    co_return std::unexpected(std::string(kTextAttemptTimedOut));
  }
  auto& attempted = std::get<Result<AttemptResult>>(selected);
  if (!attempted) {
    finish(ConnectOutcome::Unclassified);
    co_return std::unexpected(attempted.error().message());
  }
  // Exactly the budget still counts as kept.
  if (linkrill::telemetry::session_elapsed(session) > timing.attempt_budget) {
    // The session clock started before the file reads and the teardown, the timer only with the
    // race. With 1 s spent before and an attempt of 29.5 s, a 30 s timer stays silent, yet 30.5 s
    // have passed and the connection is closed here.
    close_with_reason(std::move(attempted->connection), kReasonLateCommit);
    finish(ConnectOutcome::Timeout);
    co_return std::unexpected(std::string(kTextBudgetUsedUp));
  }
  const auto commit_started = linkrill::telemetry::session_elapsed(session);
  auto committed = replace_session(state, generation, std::move(attempted->connection));
  if (!committed) co_return std::unexpected(committed.error().message());
  linkrill::telemetry::record_stage(session, kStageCommit, commit_started, linkrill::telemetry::session_elapsed(session),
                                    timing.attempt_budget);
  // Set before the keeper starts, so the outcome does not depend on a standby.
  finish(ConnectOutcome::ApplicationReady);
  // The keeper now holds the link, which stays open for as long as it needs it.
  if (auto started = start_standby_keeper(app, generation, std::move(attempted->link)); !started)
    co_return std::unexpected(started.error().message());
  co_return status_json(*committed);
}

}  // namespace ferrant_gui
