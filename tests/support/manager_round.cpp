/*
 * Plays a manager against a file server and times it: a node with a new identity links to the
 * rendezvous server, punches through to the peer, checks its fingerprint, then optionally lists a
 * folder and downloads a file. run_manager_round chains connect_manager and list_and_read, while
 * reconnect_manager repeats just the punch and check over a node and link that already exist. The
 * caller's report is filled by reference as stages end, so it has to outlive the task. Progress
 * also goes out through `say` as short lines of words and numbers.
 */
#include "tests/support/manager_round.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "net/client/calls.hpp"
#include "net/client/direct.hpp"
#include "net/client/download.hpp"
#include "net/client/initiator.hpp"
#include "net/common/hash.hpp"
#include "net/node/node.hpp"
#include "net/signaling_start/signaling_start.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::testing {

namespace {

using Steady = std::chrono::steady_clock;

std::chrono::milliseconds since(Steady::time_point t0) {
  // The cast cuts off rather than rounds: 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
}

// The time from `mark` to now; `mark` moves to now.
std::chrono::microseconds lap(Steady::time_point& mark) {
  const auto now = Steady::now();
  // One reading of the clock both ends this lap and starts the next, so no time falls between
  // stages: laps taken at 12 ms and 30 ms give 12 and 18.
  return std::chrono::duration_cast<std::chrono::microseconds>(now - std::exchange(mark, now));
}

std::string ms_text(std::chrono::microseconds t) { return std::to_string(static_cast<double>(t.count()) / 1000.0); }

// Shared by the whole process and atomic, so rounds running at once get different numbers, and
// with the pid different temporary files.
std::atomic<unsigned> g_reads{0};

}  // namespace

config::NetworkConfig manager_config(const config::SocketAddr& rendezvous, const std::string& rendezvous_fingerprint,
                                     const std::vector<config::SocketAddr>& stun) {
  config::NetworkConfig c;
  c.rendezvous_addrs = {rendezvous};
  // The pin is keyed by the text of the very address dialled above.
  c.signaling_pins[config::socket_addr_text(rendezvous)] = {rendezvous_fingerprint};
  c.require_signaling_pin = true;
  c.stun_addrs = stun;
  c.prediction_stun_addrs = stun;
  c.mapping_confirmation_stun_addrs = stun;
  return c;
}

namespace {

// A punch round to the server over the node and link, then the
// server-number check; `report` gets the two stages.
Task<Result<client::Session>> punch_and_check(std::shared_ptr<node::PeerNode> n, signaling::SignalingLink link,
                                              const ManagerRound& r, ManagerRoundReport& report) {
  auto ex = co_await asio::this_coro::executor;
  auto mark = Steady::now();
  // Drawn anew on each call, so a reconnect does not repeat the id of the round before.
  auto session_id = random_array<16>();
  session_id[0] |= 1;  // never all zero
  client::InitiatorTiming timing;
  LR_CO_TRY_ASSIGN(std::shared_ptr<quic::Connection> conn,
                   co_await client::client_signal_session(n, link, r.peer, session_id, r.round,
                                                          client::FamilyFilter::Any, timing));
  report.punch = lap(mark);
  // An empty `expect` means the peer's own number; a different one checks the server against that
  // instead. When this fails, `report.punch` is already set but `check` and `remote` are not.
  LR_CO_TRY_ASSIGN(client::Session session,
                   client::check_pinned_fingerprint(ex, conn, r.expect.empty() ? r.peer : r.expect));
  report.check = lap(mark);
  report.remote = stun::socket_addr_text(stun::canonical_socket_addr(session.remote));
  co_return session;
}

}  // namespace

Task<Result<ManagerConnection>> connect_manager(ManagerRound r, ManagerRoundReport& report,
                                                std::function<void(const std::string&)> say,
                                                std::vector<std::weak_ptr<void>>* made) {
  auto ex = co_await asio::this_coro::executor;
  const auto t0 = Steady::now();
  auto mark = t0;

  LR_CO_TRY_ASSIGN(transport::NodeIdentity identity, transport::generate_identity());
  LR_CO_TRY_ASSIGN(std::shared_ptr<node::PeerNode> n, node::build_node_endpoint(ex, identity, r.config.stun_addrs));
  // Weak pointers let the caller see whether node and demux are gone later without keeping them
  // alive. They are recorded before linking, so a round that fails from here on can be examined
  // too.
  if (made) {
    made->push_back(n);
    made->push_back(n->demux());
  }
  n->set_prediction_servers(r.config.prediction_stun_addrs);
  n->set_mapping_confirm_servers(r.config.mapping_confirmation_stun_addrs);
  report.node = lap(mark);
  // Arguments of awaited calls are named first: g++ 12 destroys temporaries
  // made inside a co_await expression twice.
  signaling_start::SignalingTiming signaling;
  auto link = co_await signaling_start::start_signaling_client(n, r.config, std::nullopt, signaling);
  if (!link) co_return fail(link.error().context("rendezvous link"));
  report.link = lap(mark);

  LR_CO_TRY_ASSIGN(client::Session session, co_await punch_and_check(n, *link, r, report));
  report.connected = since(t0);
  if (say) {
    say("stages " + ms_text(report.node) + " " + ms_text(report.link) + " " + ms_text(report.punch) + " " +
        ms_text(report.check));
    say("connected " + std::to_string(report.connected.count()) + " " + report.remote);
  }
  co_return ManagerConnection{std::move(n), std::move(*link), std::move(session)};
}

Task<Result<void>> reconnect_manager(ManagerConnection& m, ManagerRound r) {
  ManagerRoundReport report;
  // A failed punch or check yields no session, so `m` keeps the one it had. The stage times are
  // dropped.
  LR_CO_TRY_ASSIGN(m.session, co_await punch_and_check(m.node, m.link, r, report));
  co_return Result<void>{};
}

Task<Result<void>> list_and_read(client::Session session, ManagerRound r, ManagerRoundReport& report,
                                 Steady::time_point t0, std::function<void(const std::string&)> say) {
  if (!r.list.empty()) {
    client::CallTiming calls;
    LR_CO_TRY_ASSIGN(std::vector<proto::EntryMeta> entries, co_await client::list_dir_rpc(session, r.list, calls));
    // Counted from the caller's `t0`, so in a full round it includes connecting: 80 ms to connect
    // and 20 ms to list gives 100.
    report.listed = since(t0);
    report.entries = entries.size();
    for (const auto& e : entries) report.names.push_back(e.name);
    if (say) say("listed " + std::to_string(entries.size()));
  }
  if (!r.read.empty()) {
    const auto t1 = Steady::now();
    auto target = std::filesystem::temp_directory_path() /
                  ("linkrill-round-read-" + std::to_string(::getpid()) + "-" + std::to_string(g_reads++));
    client::ProgressFn progress;
    client::CancelFlag cancel;
    client::TransferTiming transfer;
    auto meta = co_await client::download_resumable(session, r.read, target, progress, cancel, transfer);
    // Hashed before the clean-up below deletes the file. A failed download passes its error on
    // through `digest`, so the one check after the clean-up covers both, and `meta` holds a value
    // beyond it.
    auto digest = meta ? blake3_hex_of_file(target.string()) : Result<std::string>(fail(meta.error()));
    // Nothing stays behind, not even a failed download's part files.
    for (const char* suffix : {"", ".download-part", ".download-part.json"}) {
      // The error_code form does not throw on a file system error, so clean-up cannot displace the
      // download's own result.
      std::error_code ignored;
      std::filesystem::remove(target.string() + suffix, ignored);
    }
    if (!digest) co_return fail(digest.error());
    // An exact text comparison: a round that sets `read` must set `digest` too, as an empty one
    // never matches.
    if (*digest != r.digest)
      co_return fail(ErrorKind::InvalidData, "digest " + *digest + " of the read file, expected " + r.digest);
    report.read_bytes = meta->size;
    // Covers the download, the hashing and the clean-up, but not the time before `t1`.
    report.read_time = since(t1);
    if (say) say("read " + std::to_string(meta->size) + " " + std::to_string(report.read_time.count()));
  }
  co_return Result<void>{};
}

Task<Result<ManagerRoundReport>> run_manager_round(ManagerRound r, std::function<void(const std::string&)> say,
                                                   std::vector<std::weak_ptr<void>>* made) {
  const auto t0 = Steady::now();
  ManagerRoundReport report;
  LR_CO_TRY_ASSIGN(ManagerConnection m, co_await connect_manager(r, report, say, made));
  // `m` stays in this frame, holding node and link alive while the session is used. On an early
  // error the caller gets just that error, not the partly filled report; the lines already said
  // show how far the round came.
  LR_CO_TRY(co_await list_and_read(m.session, r, report, t0, say));
  m.session.connection->close(0, "round over");
  if (say) say("closed");
  co_return report;
}

}  // namespace linkrill::testing
