// One peer of the NAT lab, run inside a lab namespace: a file server that
// waits for punch requests on its rendezvous link, a manager node that
// punches through to it, lists a share and reads a file, or the manager
// program's own connect and list commands.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "manager/connect.hpp"
#include "manager/connection.hpp"
#include "manager/devices.hpp"
#include "manager/files.hpp"
#include "manager/transfers.hpp"
#include "net/client/calls.hpp"
#include "net/client/direct.hpp"
#include "net/client/download.hpp"
#include "net/client/initiator.hpp"
#include "net/common/hash.hpp"
#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/config/text.hpp"
#include "net/listener/listener.hpp"
#include "net/node/mapping_tasks.hpp"
#include "net/node/node.hpp"
#include "net/punch/listen.hpp"
#include "net/signaling_start/signaling_start.hpp"
#include "net/stun/stun.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/quic_config.hpp"
#include "platform/webview/shell.hpp"
#include "tests/support/manager_round.hpp"

namespace {

using namespace linkrill;
using Steady = std::chrono::steady_clock;
using demux::SocketAddr;

constexpr const char* kUsage =
    "usage: linkrill_lab_peer serve   COMMON --share ALIAS=DIR [--map-port GATEWAY:PORT]\n"
    "       linkrill_lab_peer connect COMMON --peer FINGERPRINT [--expect FINGERPRINT]\n"
    "                                 [--list PATH] [--read PATH --digest HEX] [--attempts N]\n"
    "                                 [--budget-ms MS]\n"
    "       linkrill_lab_peer manage  [COMMON] --peer FINGERPRINT [--list PATH]\n"
    "                                 [--download PATH --digest HEX]\n"
    "                                 [--upload FILE --upload-to DIR] [--budget-ms MS]\n"
    "                                 [--data-dir DIR [--keep-server]] [--note TEXT]\n"
    "COMMON: --rendezvous ADDR:PORT --rendezvous-fingerprint HEX --stun ADDR:PORT,ADDR:PORT\n"
    "\n"
    "A node of the NAT lab. `serve` shares DIR as ALIAS, optionally maps its port\n"
    "through the router's PCP gateway, registers with the rendezvous server and\n"
    "answers punch requests; it prints \"fingerprint <hex>\" and then \"ready\", and\n"
    "runs until SIGINT or SIGTERM. `connect` makes N attempts (default 1), each\n"
    "with a fresh node and link: one punch round to the peer, the certificate\n"
    "checked against --expect (default: the peer), then the listing and the read,\n"
    "all within the attempt's budget (default 30,000 ms).\n"
    "Per attempt it prints \"connected <ms> <remote>\", \"listed <entries>\",\n"
    "\"read <bytes> <ms>\" and \"closed\", or \"failed <ms> <error>\"; it exits 0 when\n"
    "every attempt worked, else 1. `manage` runs the manager program's own\n"
    "commands instead: connect_device to the peer as a listed server, list, download\n"
    "the remote PATH and check its BLAKE3, upload FILE into the remote DIR and read\n"
    "it back through a download checked against FILE's BLAKE3, each transfer within\n"
    "the budget, then client_disconnect. It prints \"connected <ms> <remote>\",\n"
    "\"listed <entries>\", \"downloaded <bytes> <ms>\", \"uploaded <bytes> <ms>\",\n"
    "\"read back <bytes> <blake3> <ms>\" and \"closed\", or \"failed <ms> <error>\".\n"
    "Without COMMON it reads the deployment configuration as the manager program\n"
    "does. Its server list and identity live in a scratch folder, or in DIR (the\n"
    "manager's data folder) where the server stays listed only with --keep-server\n"
    "(and the round worked) or when it was listed before; a server it adds has the\n"
    "note TEXT (\"lab\").\n"
    "Logs go to standard error.\n";

struct Options {
  std::string role;
  SocketAddr rendezvous;
  std::string rendezvous_fingerprint;
  std::vector<SocketAddr> stun;
  std::string share_alias, share_dir, map_gateway;
  std::string peer, expect, list, read, digest;
  std::string download, upload, upload_to, data_dir, note = "lab";
  bool keep_server = false;
  // --rendezvous, --rendezvous-fingerprint and --stun given.
  bool have_network = false;
  int attempts = 1;
  std::chrono::milliseconds budget{30'000};
};

int usage_error(const std::string& what) {
  std::fprintf(stderr, "linkrill_lab_peer: %s\n\n%s", what.c_str(), kUsage);
  return 2;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

long long ms_since(Steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// A node with a fresh identity and its QUIC link to the lab's rendezvous server.
struct Peer {
  std::shared_ptr<node::PeerNode> node;
  signaling::SignalingLink link;
};

config::NetworkConfig lab_config(const Options& o) {
  return testing::manager_config(o.rendezvous, o.rendezvous_fingerprint, o.stun);
}

// `made` is told of the node and its socket, to see them gone before the end.
Task<Result<Peer>> make_peer(Executor ex, const Options& o, std::vector<std::weak_ptr<void>>& made) {
  const auto config = lab_config(o);
  LR_CO_TRY_ASSIGN(transport::NodeIdentity identity, transport::generate_identity());
  LR_CO_TRY_ASSIGN(std::shared_ptr<node::PeerNode> n, node::build_node_endpoint(ex, identity, config.stun_addrs));
  made.push_back(n);
  made.push_back(n->demux());
  n->set_prediction_servers(config.prediction_stun_addrs);
  n->set_mapping_confirm_servers(config.mapping_confirmation_stun_addrs);
  // Arguments of awaited calls are named first: g++ 12 destroys temporaries
  // made inside a co_await expression twice.
  signaling_start::SignalingTiming timing;
  auto link = co_await signaling_start::start_signaling_client(n, config, std::nullopt, timing);
  if (!link) co_return fail(link.error().context("rendezvous link"));
  co_return Peer{std::move(n), std::move(*link)};
}

// Why the listener ended, in words for the lab's operator: when the
// rendezvous connection is gone, that is what ended it (its dispatcher ends,
// or its set-up fails), and the connection knows why.
std::string listener_end_text(const Result<void>& ended, const signaling::SignalingLink& link) {
  if (ended) return "the listener ended";
  const auto* quic = std::get_if<signaling::QuicLink>(&link);
  auto info = quic ? quic->connection->close_info() : std::nullopt;
  if (!info) return ended.error().message();
  return "lost the rendezvous server " + stun::socket_addr_text(stun::canonical_socket_addr(quic->server_addr)) +
         " (" + info->to_error().message() + "): " + ended.error().message();
}

// Waits (at most 10 s) until everything in `made` is gone: a node whose link
// failed keeps its endpoint and socket while its connections close, and a
// runtime stopped before that leaves them behind.
Task<void> wait_gone(const std::vector<std::weak_ptr<void>>& made) {
  for (int i = 0; i < 200 && std::any_of(made.begin(), made.end(), [](auto& w) { return !w.expired(); }); ++i)
    (void)co_await sleep_for(std::chrono::milliseconds(50));
}

Task<int> serve_until_failure(Executor ex, const Options& o, std::vector<std::weak_ptr<void>>& made) {
  auto peer = co_await make_peer(ex, o, made);
  if (!peer) {
    say("failed " + peer.error().message());
    co_return 1;
  }
  peer->node->apply_share_config({{o.share_alias, o.share_dir}}, {}, std::nullopt);
  if (!o.map_gateway.empty()) {
    config::PortMappingConfig mapping;
    mapping.enabled = true;
    mapping.protocol = "pcp";
    mapping.gateway = o.map_gateway;
    mapping.allow_real_gateway = true;
    mapping.timeout_ms = 1000;
    node::MappingTaskTiming timing;
    auto mapped = co_await node::start_port_mapping(peer->node, mapping, timing);
    if (!mapped) {
      say("failed " + mapped.error().message());
      co_return 1;
    }
    auto confirmed = peer->node->confirmed_mapping();
    if (!confirmed) {
      say("failed the router mapping was not confirmed");
      co_return 1;
    }
    say("mapped " + stun::socket_addr_text(stun::canonical_socket_addr(*confirmed)));
  }
  say("fingerprint " + peer->node->identity().fingerprint);
  say("ready");
  node::PunchHandler handler = punch::punch_handler();
  listener::ListenerOptions options;
  auto ended = co_await listener::signaling_listener(peer->node, peer->link, handler, options);
  say("failed " + listener_end_text(ended, peer->link));
  co_return 1;
}

Task<int> serve(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::weak_ptr<void>> made;
  int rc = co_await serve_until_failure(ex, o, made);
  co_await wait_gone(made);
  co_return rc;
}

Task<int> connect(const Options& o) {
  int failures = 0;
  // What each attempt made, to see it gone before the program ends: a
  // closing connection keeps its endpoint and socket for a while.
  std::vector<std::weak_ptr<void>> made;
  for (int attempt = 0; attempt < o.attempts; ++attempt) {
    const auto t0 = Steady::now();
    testing::ManagerRound round;
    round.config = lab_config(o);
    round.peer = o.peer;
    round.expect = o.expect;
    round.list = o.list;
    round.read = o.read;
    round.digest = o.digest;
    auto bounded = with_timeout(o.budget, testing::run_manager_round(std::move(round), say, &made),
                                Error(ErrorKind::TimedOut, "attempt budget exhausted"));
    auto result = co_await std::move(bounded);
    if (!result) {
      ++failures;
      say("failed " + std::to_string(ms_since(t0)) + " " + result.error().message());
    }
  }
  co_await wait_gone(made);
  co_return failures == 0 ? 0 : 1;
}

// The page's end of the transfer commands: it keeps the final event of
// each transfer, which is all the role waits for.
struct TransferShell : platform::Shell {
  std::mutex mutex;
  std::map<std::uint64_t, nlohmann::json> finished;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != ferrant_gui::kTransferEvent || !payload.value("finished", false)) return;
    std::lock_guard lock(mutex);
    finished[payload["id"].get<std::uint64_t>()] = payload;
  }
  void file_dialog(platform::DialogRequest, platform::DialogDone done) override { done(std::nullopt); }
  std::optional<nlohmann::json> final_event(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = finished.find(id);
    if (it == finished.end()) return std::nullopt;
    return it->second;
  }
};

using Checked = std::expected<void, std::string>;

// Starts one transfer through `start` (a page command answering null once
// it runs) and waits for its final event, at most `limit`; past it the
// transfer is cancelled and its end awaited, so no task outlives the shell.
template <class Start>
Task<Checked> run_transfer(ferrant_gui::App& app, TransferShell& shell, std::chrono::milliseconds limit, Start start) {
  // The commands take the next id; nothing else starts transfers here.
  const std::uint64_t id = app.state.next_transfer_id.load();
  auto starting = start();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(started.error());
  const auto deadline = Steady::now() + limit;
  bool cancelled = false;
  for (;;) {
    if (auto last = shell.final_event(id)) {
      if (cancelled) co_return std::unexpected("the transfer did not end within " + std::to_string(limit.count()) + " ms");
      if (!(*last)["error"].is_null()) co_return std::unexpected((*last)["error"].get<std::string>());
      co_return Checked{};
    }
    if (!cancelled && Steady::now() > deadline) {
      ferrant_gui::cancel_transfer(app.state, id);
      cancelled = true;
    }
    // A cancelled transfer ends at its next piece. One that does not still
    // holds the shell, so the program ends here with the fault said.
    if (cancelled && Steady::now() > deadline + std::chrono::seconds(30)) {
      say("failed the transfer did not end within 30 s of its cancel");
      std::_Exit(1);
    }
    (void)co_await sleep_for(std::chrono::milliseconds(20));
  }
}

// Downloads `remote` into `local` with the download command and checks its
// BLAKE3; the local file's size.
Task<std::expected<std::uint64_t, std::string>> checked_download(ferrant_gui::App& app, TransferShell& shell,
                                                                 const Options& o, std::string remote,
                                                                 std::filesystem::path local, std::string digest) {
  const std::uint64_t generation = app.state.generation.load();
  auto done = co_await run_transfer(app, shell, o.budget, [&] {
    return ferrant_gui::download_command(app, shell, remote, local.string(), generation);
  });
  if (!done) co_return std::unexpected(done.error());
  auto got = blake3_hex_of_file(local.string());
  if (!got) co_return std::unexpected("the downloaded " + remote + ": " + got.error().message());
  if (!config::equal_ignore_ascii_case(*got, digest)) co_return std::unexpected("digest " + *got + " of the downloaded " + remote + ", expected " + digest);
  std::error_code ec;
  co_return static_cast<std::uint64_t>(std::filesystem::file_size(local, ec));
}

// The manager's own commands, as its page runs them: connect_device to the
// server as a listed one, then a listing, a checked download and a checked
// upload, then client_disconnect. The server list and identity live in
// --data-dir (kept) or in a scratch folder (removed), downloads always in
// the scratch folder.
Task<int> manage(const Options& o, Executor runtime) {
  namespace fg = ferrant_gui;
  namespace fs = std::filesystem;
  const auto scratch = fs::temp_directory_path() / ("linkrill-lab-manager-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "downloads");
  fg::AppState state;
  fg::App app{state, runtime, o.data_dir.empty() ? scratch / "data" : fs::path(o.data_dir), {}, {}};
  // Without the lab's own settings it reads the deployment configuration as the manager does.
  if (o.have_network) app.connect.load_config = [config = lab_config(o)] { return config; };
  TransferShell shell;
  // Every node an attempt builds, with its socket, to see them gone before the end.
  std::mutex made_mutex;
  std::vector<std::weak_ptr<void>> made;
  app.connect.on_node = [&](const std::shared_ptr<node::PeerNode>& n) {
    std::lock_guard lock(made_mutex);
    made.push_back(n);
    made.push_back(n->demux());
  };
  const auto t0 = Steady::now();
  // The server's id in the list, and whether this run added it.
  std::optional<std::uint64_t> listed_id;
  bool added_here = false;
  auto body = [&]() -> Task<Checked> {
    auto added = fg::device_add(app, o.peer, o.note);
    if (added) {
      listed_id = added->back()["id"].get<std::uint64_t>();
      added_here = true;
    } else {
      // A kept list may hold the server already.
      auto all = fg::device_list(app);
      if (all)
        for (const auto& d : *all)
          if (config::equal_ignore_ascii_case(d["fingerprint"].get<std::string>(), o.peer)) listed_id = d["id"].get<std::uint64_t>();
      if (!listed_id) co_return std::unexpected(added.error());
    }
    auto connected = co_await fg::connect_device(app, *listed_id);
    if (!connected) co_return std::unexpected(connected.error());
    say("connected " + std::to_string(ms_since(t0)) + " " + (*connected)["remote"].get<std::string>());
    if (!o.list.empty()) {
      auto listed = co_await fg::list_command(app, o.list);
      if (!listed) co_return std::unexpected(listed.error());
      say("listed " + std::to_string((*listed)["names"].size()));
    }
    if (!o.download.empty()) {
      const auto t = Steady::now();
      const auto name = fs::path(o.download).filename();
      auto bytes = co_await checked_download(app, shell, o, o.download, scratch / "downloads" / name, o.digest);
      if (!bytes) co_return std::unexpected(bytes.error());
      say("downloaded " + std::to_string(*bytes) + " " + std::to_string(ms_since(t)));
    }
    if (!o.upload.empty()) {
      const auto t = Steady::now();
      auto local_digest = blake3_hex_of_file(o.upload);
      if (!local_digest) co_return std::unexpected("the file to upload: " + local_digest.error().message());
      const std::string remote = o.upload_to + "/" + fs::path(o.upload).filename().string();
      auto sent = co_await run_transfer(app, shell, o.budget, [&] { return fg::upload_command(app, shell, o.upload, remote); });
      if (!sent) co_return std::unexpected(sent.error());
      std::error_code ec;
      say("uploaded " + std::to_string(fs::file_size(o.upload, ec)) + " " + std::to_string(ms_since(t)));
      // Read back through the download command into a folder of its own.
      fs::create_directories(scratch / "read-back");
      const auto back_began = Steady::now();
      auto back = co_await checked_download(app, shell, o, remote, scratch / "read-back" / fs::path(remote).filename(),
                                            *local_digest);
      if (!back) co_return std::unexpected("reading back: " + back.error());
      say("read back " + std::to_string(*back) + " " + *local_digest + " " + std::to_string(ms_since(back_began)));
    }
    co_return Checked{};
  };
  auto result = co_await body();
  auto keeper = state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
  (void)co_await fg::client_disconnect(app);
  if (keeper) (void)co_await keeper->join();
  // A kept list keeps the server only when asked to, and only when it worked.
  if (added_here && !o.data_dir.empty() && (!o.keep_server || !result)) (void)fg::device_remove(app, *listed_id);
  const auto nodes = [&] {
    std::lock_guard lock(made_mutex);
    return made;
  }();
  co_await wait_gone(nodes);
  fs::remove_all(scratch);
  if (!result) {
    say("failed " + std::to_string(ms_since(t0)) + " " + result.error());
    co_return 1;
  }
  say("closed");
  co_return 0;
}

bool parse(int argc, char** argv, Options& o, std::string& why) {
  if (argc < 2) return why = "a role is needed", false;
  o.role = argv[1];
  bool have_rendezvous = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--keep-server") {
      o.keep_server = true;
      continue;
    }
    if (i + 1 >= argc) return why = std::string(arg) + " needs a value", false;
    std::string v = argv[++i];
    if (arg == "--rendezvous") {
      auto addr = stun::parse_socket_addr(v);
      if (!addr) return why = "not a numeric ADDR:PORT in --rendezvous: " + v, false;
      o.rendezvous = *addr;
      have_rendezvous = true;
    } else if (arg == "--rendezvous-fingerprint") {
      o.rendezvous_fingerprint = v;
    } else if (arg == "--stun") {
      for (std::size_t at = 0; at <= v.size();) {
        auto comma = std::min(v.find(',', at), v.size());
        auto addr = stun::parse_socket_addr(v.substr(at, comma - at));
        if (!addr) return why = "not a numeric ADDR:PORT in --stun: " + v, false;
        o.stun.push_back(*addr);
        at = comma + 1;
      }
    } else if (arg == "--share") {
      auto eq = v.find('=');
      if (eq == std::string::npos) return why = "--share needs ALIAS=DIR", false;
      o.share_alias = v.substr(0, eq);
      o.share_dir = v.substr(eq + 1);
    } else if (arg == "--map-port") {
      o.map_gateway = v;
    } else if (arg == "--peer") {
      o.peer = v;
    } else if (arg == "--expect") {
      o.expect = v;
    } else if (arg == "--list") {
      o.list = v;
    } else if (arg == "--read") {
      o.read = v;
    } else if (arg == "--digest") {
      o.digest = v;
    } else if (arg == "--download") {
      o.download = v;
    } else if (arg == "--upload") {
      o.upload = v;
    } else if (arg == "--upload-to") {
      o.upload_to = v;
    } else if (arg == "--data-dir") {
      o.data_dir = v;
    } else if (arg == "--note") {
      o.note = v;
    } else if (arg == "--budget-ms") {
      o.budget = std::chrono::milliseconds(std::atoll(v.c_str()));
      if (o.budget.count() < 1) return why = "--budget-ms needs a positive count", false;
    } else if (arg == "--attempts") {
      o.attempts = std::atoi(v.c_str());
      if (o.attempts < 1) return why = "--attempts needs a positive count", false;
    } else {
      return why = "unknown argument: " + std::string(arg), false;
    }
  }
  o.have_network = have_rendezvous || !o.rendezvous_fingerprint.empty() || !o.stun.empty();
  if ((o.have_network || o.role != "manage") && (!have_rendezvous || o.rendezvous_fingerprint.empty() || o.stun.empty()))
    return why = "--rendezvous, --rendezvous-fingerprint and --stun are needed", false;
  if (o.role == "serve" && o.share_dir.empty()) return why = "serve needs --share", false;
  if ((o.role == "connect" || o.role == "manage") && o.peer.empty()) return why = o.role + " needs --peer", false;
  if (!o.read.empty() && o.digest.empty()) return why = "--read needs --digest", false;
  if (!o.download.empty() && o.digest.empty()) return why = "--download needs --digest", false;
  if (o.upload.empty() != o.upload_to.empty()) return why = "--upload and --upload-to go together", false;
  if (o.keep_server && o.data_dir.empty()) return why = "--keep-server needs --data-dir", false;
  if (o.role != "manage" && (!o.download.empty() || !o.upload.empty() || !o.data_dir.empty()))
    return why = "--download, --upload and --data-dir are for manage", false;
  if (o.role != "serve" && o.role != "connect" && o.role != "manage") return why = "unknown role: " + o.role, false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options o;
  std::string why;
  if (!parse(argc, argv, o, why)) return usage_error(why);
  log::init_logging();
  log::set_log_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  // As both programs do before they build QUIC settings: the serving peer
  // stands for the service core, the others for the manager.
  transport::set_bbr_congestion(true);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // A stop request ends the program at once: a serving peer has nothing to save.
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([](const std::error_code& e, int) {
    if (!e) std::_Exit(0);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  auto task = o.role == "serve" ? serve(o) : o.role == "manage" ? manage(o, io.get_executor()) : connect(o);
  int rc = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
  // Let the closes of the last connections go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.cancel();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return rc;
}
