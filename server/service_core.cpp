/*
 * Runs the file server's life from start to stop as one coroutine, core_body, which
 * run_service_core puts on its own strand and run_core_and_report reduces to a text outcome. One
 * CoreState is filled in step by step and shared with the status tasks; the connection loop and
 * stop_sequence then take it over. A stop during start-up returns success early, while a setting
 * or folder that cannot be used returns an error, which is logged. Blocking file work goes through
 * spawn_blocking, and what touches the process or machine comes in through CoreEnvironment, so a
 * caller can replace it.
 */
#include "server/service_core.hpp"

#include <unistd.h>

#include <charconv>
#include <cstring>

#include "net/common/hash.hpp"
#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "net/config/port_mapping_config.hpp"
#include "net/node/node.hpp"
#include "net/server/paths.hpp"
#include "net/transport/identity.hpp"
#include "net/transport/quic_config.hpp"
#include "server/connection_loop.hpp"
#include "server/service.hpp"
#include "server/state/folder.hpp"
#include "server/state/protection.hpp"
#include "server/state/service_log.hpp"
#include "server/state/share_config.hpp"

namespace corbel_gui {

namespace fs = std::filesystem;
namespace config = linkrill::config;
namespace node = linkrill::node;
using linkrill::Error;
using linkrill::ErrorKind;
using linkrill::Result;
using linkrill::Task;

namespace {

// Copies eight random bytes into an integer with memcpy, which needs no alignment and breaks no
// aliasing rule. The machine's byte order does not matter, since any arrangement of random bytes
// serves equally well.
uint64_t secure_random64() {
  auto bytes = linkrill::random_array<8>();
  uint64_t v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// The shares that pass validation, in configuration order.
struct AcceptedShares {
  std::vector<linkrill::server::Share> shares;
  std::vector<std::string> read_only;
  // Holds the same names as `shares`, in the same order; `read_only` is a subset of them. The
  // duplicate check searches this list, and the status monitor receives it.
  std::vector<std::string> mounts;
};

AcceptedShares validate_shares(const share_config::StoredConfig& stored) {
  AcceptedShares out;
  for (const auto& dir : stored.shared_dirs) {
    const std::string& path = dir.path();
    // Walked to from "/" without following a link: the window stores the
    // folder's real path, so a link on the way is one put there since, by
    // whoever may change that folder. Such a share is kept, and the file
    // service refuses every request on it until the folder is back.
    const bool found = linkrill::server::open_real_folder(path).valid();
    // errno still belongs to the open above, so no other call may come between the two. ELOOP only
    // warns and falls through to the naming step; other failures drop the share.
    if (!found && errno == ELOOP) {
      core_logger()->warn("共享目录路径包含链接（拒绝访问，请在程序中重新保存共享列表）: {}", path);
    } else if (!found) {
      core_logger()->warn("共享目录不存在或不可访问（跳过）: {}", path);
      continue;
    }
    // Clients address a share by this name, so it must be unique. With /a/docs and /b/docs both
    // named "docs", the first in configuration order is kept and the second is skipped with a
    // warning.
    std::string name = share_config::sanitize_share_name(path);
    if (name.empty() || std::find(out.mounts.begin(), out.mounts.end(), name) != out.mounts.end()) {
      core_logger()->warn("共享名无效或重名（跳过）: {}", path);
      continue;
    }
    if (dir.readonly()) out.read_only.push_back(name);
    out.shares.push_back({name, path});
    // The name is moved only here, after the two lists above have taken their copies; moving it
    // earlier would leave them an empty or unspecified name.
    out.mounts.push_back(std::move(name));
  }
  return out;
}

// The record of the upload temporaries, in the data folder: read and
// replaced (durably, 0600) only through a descriptor of that folder that
// root alone can change.
linkrill::server::TempRecordStore upload_temp_store(const fs::path& dir) {
  // Both callbacks capture the folder path and file name by value, because the store outlives this
  // call. They open the data folder afresh on each use instead of holding a descriptor.
  const std::string name(protection::kUploadRecordFile);
  linkrill::server::TempRecordStore store;
  store.load = [dir, name]() -> Result<std::string> {
    LR_TRY_ASSIGN(auto folder, folder::open_data_folder(dir));
    auto bytes = folder::read_file_at(folder.get(), name, linkrill::server::UploadTempRecord::kMaxStoredBytes,
                                      dir / name);
    // No record yet, as on a first run, reads as an empty one. Other read errors are passed on, so
    // an unreadable record is not mistaken for an empty one.
    if (!bytes && bytes.error().kind() == ErrorKind::NotFound) return std::string();
    return bytes;
  };
  store.save = [dir, name](std::string_view bytes) -> Result<void> {
    LR_TRY_ASSIGN(auto folder, folder::open_data_folder(dir));
    if (int err = folder::replace_file_at(folder.get(), name, bytes, 0600, true); err != 0)
      return linkrill::fail(Error::from_errno(err, (dir / name).string()));
    return {};
  };
  return store;
}

// A port-mapping setting that no retry can mend: the section's own check,
// or mapping asked for without the servers that must confirm it.
std::optional<Error> mapping_settings_error(const config::NetworkConfig& c) {
  if (!c.port_mapping) return std::nullopt;
  auto plan = config::check_port_mapping_config(*c.port_mapping);
  if (!plan) return plan.error();
  // The plan holds one of several alternatives, and the two lookups below read the switch from
  // whichever is present. If it is neither of them, mapping counts as not enabled.
  bool enabled = false;
  if (const auto* p = std::get_if<linkrill::port_mapping::MappingPolicy>(&*plan)) enabled = p->enabled;
  if (const auto* u = std::get_if<config::UpnpMappingPlan>(&*plan)) enabled = u->settings.enabled;
  if (enabled && c.mapping_confirmation_stun_addrs.empty())
    return Error(ErrorKind::InvalidInput, std::string(node::kTextNoConfirmServers));
  return std::nullopt;
}

// The node's UDP port of the last run, kept in the data folder: the next
// run takes it again where it is free (see NodeOptions::preferred_port).
constexpr std::string_view kNodePortFile = "node-port";

// Gives 0, meaning no preference, for anything but a plain decimal port. "51820" gives 51820; an
// empty file, "51820" with a trailing newline, "-1" and "70000" all give 0. A damaged file
// therefore costs only the old port, not the start.
std::uint16_t last_node_port(const fs::path& dir) {
  auto folder = folder::open_data_folder(dir);
  if (!folder) return 0;
  auto text = folder::read_file_at(folder->get(), kNodePortFile, 16, dir / kNodePortFile);
  if (!text) return 0;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc{} || end != text->data() + text->size() || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

// Best effort: the node is already running on this port, so a failure here must not end the core.
// The next run then simply has no up-to-date port to ask for.
void keep_node_port(const fs::path& dir, std::uint16_t port) {
  auto folder = folder::open_data_folder(dir);
  if (!folder) return;
  if (int e = folder::replace_file_at(folder->get(), kNodePortFile, std::to_string(port), 0600, false); e != 0)
    core_logger()->warn("节点端口未能记下: {}", std::strerror(e));
}

// Returns true when the stop came first and false when the full time passed: unless_stopped yields
// an empty optional for a stop.
Task<bool> stop_wins_sleep(std::chrono::nanoseconds d, const status::ShutdownWait& shutdown) {
  auto sleep = linkrill::sleep_for(d);
  auto r = co_await unless_stopped(std::move(sleep), shutdown);
  co_return !r.has_value();
}

// Closes the link, withdraws the router mapping and closes the endpoint,
// each step within its budget.
Task<void> stop_sequence(CoreState& s, const CoreOptions& o) {
  const auto budget = o.timings.stop_step;
  if (s.link) {
    auto closing = linkrill::signaling_start::close_signaling(std::move(*s.link), o.timings.signaling);
    (void)co_await within(budget, std::move(closing));
    // Moving out of the optional leaves it engaged with a moved-from link, so it is cleared
    // explicitly.
    s.link.reset();
  }
  auto stopping = node::stop_port_mapping(s.node);
  if (!co_await within(budget, std::move(stopping))) core_logger()->warn("停止时映射撤销未完成，等待租约自然过期");
  auto endpoint = s.node->endpoint();
  endpoint->close(0, kStoppedReason);
  // The runtime goes right after the core: the managers hear of the stop
  // only if the closes have left by then.
  auto flushing = [](std::shared_ptr<linkrill::quic::Endpoint> ep) -> Task<Result<void>> {
    // The endpoint comes in as a parameter, not a capture, so the coroutine's own frame keeps it
    // alive while the flush waits. The wrapper gives the flush the result type that its error-free
    // end can be reported in.
    co_await ep->flushed();
    co_return Result<void>{};
  };
  (void)co_await within(budget, flushing(endpoint));
  core_logger()->info("服务已停止");
}

// Takes both arguments by value so that they live in the coroutine's frame; `env` and `t` below
// are references into `o` and must stay valid across every suspension.
Task<Result<void>> core_body(fs::path dir, CoreOptions o) {
  const CoreEnvironment& env = o.env;
  const CoreTimings& t = o.timings;
  auto ex = co_await asio::this_coro::executor;

  if (env.install_logging) env.install_logging(dir);
  // Held in this frame until the core ends. Without a watch the core still runs, relying on lost
  // connections and clock gaps to notice a change.
  std::unique_ptr<NetworkWatch> watch;
  if (auto w = env.watch_network(); w) watch = std::move(*w);
  else core_logger()->warn("{}；保留断线/时钟间隙恢复兜底", w.error());
  core_logger()->info("VANTREL 文件服务器服务启动（数据目录 {}）", dir.string());

  status::ServiceStatusData initial;
  initial.phase = status::kPhaseStarting;
  initial.version = kProgramVersion;
  initial.boot_id = linkrill::to_hex(linkrill::random_array<16>());
  initial.process_id = static_cast<uint32_t>(::getpid());
  CoreState s;
  s.data_dir = dir;
  // Shared and locked because the heartbeat, started next, reads it while this coroutine goes on
  // changing it. It starts before the identity is loaded, so that slow or failing steps below
  // already have a status record.
  s.status = std::make_shared<linkrill::Locked<status::ServiceStatusData>>(std::move(initial));
  (void)linkrill::spawn(ex, status::status_heartbeat_task(s.status, dir, env.shutdown_wait, t.status));

  const fs::path identity_dir = dir / "identity";
  auto identity = co_await linkrill::spawn_blocking([&] { return linkrill::transport::load_or_create_identity(identity_dir); });
  if (!identity) co_return std::unexpected(std::move(identity).error());
  auto hardened = co_await linkrill::spawn_blocking([&] { return env.harden_data_dir(dir); });
  if (!hardened) co_return std::unexpected(std::move(hardened).error());
  const std::string fingerprint = identity->fingerprint;
  core_logger()->info("服务器编号: {}", fingerprint);
  co_await update_status(s, [&](status::ServiceStatusData& d) { d.fingerprint = fingerprint; });

  share_config::StoredConfig stored;
  // Reads the share list again on each pass until it names at least one folder. An empty list
  // means waiting here; a list whose folders are all unusable leaves the loop and ends the core
  // below.
  for (;;) {
    if (env.shutdown_requested()) {
      core_logger()->info("服务停止（未配置阶段）");
      co_return Result<void>{};
    }
    stored = co_await linkrill::spawn_blocking([&] { return share_config::read_server_config(dir); });
    if (!stored.shared_dirs.empty()) break;
    co_await update_status(s, [](status::ServiceStatusData& d) {
      d.phase = status::kPhaseUnconfigured;
      d.mounts.clear();
      d.online = false;
      d.error = std::string(status::kTextUnconfigured);
    });
    // True means the stop arrived during the wait, so the core ends here without the log line at
    // the head of the loop.
    if (co_await stop_wins_sleep(t.share_recheck, env.shutdown_wait)) co_return Result<void>{};
  }

  AcceptedShares accepted = co_await linkrill::spawn_blocking([&] { return validate_shares(stored); });
  if (accepted.shares.empty()) {
    co_await update_status(s, [](status::ServiceStatusData& d) {
      d.phase = status::kPhaseError;
      d.online = false;
      d.error = std::string(kTextAllSharesInvalid);
    });
    co_return linkrill::fail(ErrorKind::InvalidInput, std::string(kTextNoValidShares));
  }

  // Released, whatever way the core ends from here.
  std::optional<KeepAwake> awake;
  if (stored.prevent_sleep) {
    if (auto k = env.keep_awake(kKeepAwakeReason); k) {
      awake.emplace(std::move(*k));
      core_logger()->info("已启用防休眠：服务运行期间系统不会自动进入睡眠");
    } else {
      core_logger()->warn("启用防休眠失败（不影响文件服务）: {}", k.error());
    }
  } else {
    core_logger()->info("防休眠已关闭（程序配置项）");
  }

  const config::NetworkConfig cfg = co_await linkrill::spawn_blocking([&] { return env.load_config(); });
  // Configured HTTPS signalling servers alone do not satisfy this check; such a configuration ends
  // the core here. The status text is meant for the window, while the returned error is the
  // shorter one for the log.
  if (!cfg.has_rendezvous_servers()) {
    co_await update_status(s, [](status::ServiceStatusData& d) {
      d.phase = status::kPhaseError;
      d.online = false;
      d.error = std::string(kTextNotConfigured);
    });
    co_return linkrill::fail(ErrorKind::InvalidInput, std::string(kTextNoSignalingAddress));
  }

  linkrill::transport::set_bbr_congestion(true);
  auto resolving = config::resolve_stun_servers(cfg, t.stun);
  auto stun = co_await std::move(resolving);
  node::NodeOptions node_options;
  node_options.upload_temps = upload_temp_store(dir);
  node_options.preferred_port = co_await linkrill::spawn_blocking([&] { return last_node_port(dir); });
  auto built = node::build_node_endpoint(ex, *identity, std::move(stun), std::move(node_options));
  if (!built) co_return std::unexpected(std::move(built).error());
  s.node = *built;
  // Records the port the node really got. If the preferred one was taken, the new port replaces it
  // in the file, and the next run asks for that one.
  if (auto local = s.node->endpoint()->local_addr(); local)
    co_await linkrill::spawn_blocking([&, port = local->port()] { keep_node_port(dir, port); });
  if (env.on_node) env.on_node(s.node);
  s.node->set_prediction_servers(cfg.prediction_stun_addrs);
  s.node->set_mapping_confirm_servers(cfg.mapping_confirmation_stun_addrs);

  // A wrong setting ends the core; a router that is missing or silent at
  // boot must not, or the service would stay stopped: the loop's
  // re-confirmation tries again.
  if (auto bad = mapping_settings_error(cfg)) co_return std::unexpected(std::move(*bad));
  auto mapping = node::start_port_mapping(s.node, cfg.port_mapping, t.mapping);
  auto mapped = co_await unless_stopped(std::move(mapping), env.shutdown_wait);
  // Two layers: an empty optional means the stop won the race, and the result inside it tells
  // whether the mapping itself worked. Only the first ends the core.
  if (!mapped) co_return Result<void>{};
  if (!*mapped) core_logger()->warn("端口映射首次设置失败，连接循环稍后重试：{}", mapped->error().message());

  const fs::path default_root = dir / protection::kDefaultRootFolder;
  std::error_code ec;
  fs::create_directories(default_root, ec);
  if (ec) co_return linkrill::fail(Error::from_error_code(ec, "创建默认共享目录失败: " + default_root.string()));
  // Shares and server details are set before the connection loop starts, so the service does not
  // register while its node still lacks them. The default folder must exist by now, which is why
  // failing to create it ends the core.
  s.node->apply_share_config(accepted.shares, accepted.read_only, default_root);
  linkrill::proto::Response::ServerInfo details;
  details.product = kServerProduct;
  s.node->set_server_details(std::move(details));

  s.online = std::make_shared<status::OnlineFlag>();
  // The monitor runs as a separate task and may outlast this frame. A strong pointer in its
  // callback would keep the node, and with it the UDP socket, alive after the core; with a weak
  // one the callback just reports no port.
  std::weak_ptr<node::PeerNode> weak_node = s.node;
  status::LocalPort local_port = [weak_node]() -> std::optional<uint16_t> {
    auto n = weak_node.lock();
    if (!n) return std::nullopt;
    auto port = n->demux_local_port();
    return port ? std::optional<uint16_t>(*port) : std::nullopt;
  };
  (void)linkrill::spawn(ex, status::status_monitor_task(accepted.mounts, dir, s.online, local_port, s.status,
                                                        env.shutdown_wait, t.status));

  s.attempts = 0;
  // Returns only when the service is to stop, so the closing steps follow it directly and the core
  // reports success.
  co_await run_connection_loop(s, o);
  co_await stop_sequence(s, o);
  co_return Result<void>{};
}

}  // namespace

// Leaves on_backoff and on_node empty; an empty std::function throws when called, so on_node is
// tested before use.
CoreEnvironment CoreEnvironment::process() {
  CoreEnvironment e;
  e.install_logging = service_log::install_service_logging;
  e.shutdown_requested = corbel_gui::shutdown_requested;
  e.shutdown_wait = []() -> Task<Result<void>> {
    co_await service_shutdown_wait();
    co_return Result<void>{};
  };
  // The loader can also be given locations; the lambda fixes the form without arguments, which
  // uses the standard ones.
  e.load_config = [] { return config::load_config_with_fallback(); };
  e.watch_network = watch_network_changes;
  e.network_changes = network_change_count;
  e.keep_awake = keep_awake_request;
  e.harden_data_dir = protection::harden_data_dir;
  e.gap_clock = linkrill::real_clock();
  e.random64 = secure_random64;
  return e;
}

Task<Result<void>> run_service_core(fs::path data_dir, CoreOptions options) {
  // On a strand of its own: the races inside share their cancellation state.
  auto ex = co_await asio::this_coro::executor;
  auto body = core_body(std::move(data_dir), std::move(options));
  auto r = co_await asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
  // The end of the core goes to the service log too, not only the status file.
  if (!r) core_logger()->error("文件服务核心异常退出: {}", r.error().message());
  co_return r;
}

// Uses the default options, hence the real process environment. Only the error's message survives,
// since the caller's outcome type carries text.
Task<Outcome> run_core_and_report(fs::path data_dir) {
  auto core = run_service_core(std::move(data_dir));
  auto r = co_await std::move(core);
  if (!r) co_return std::unexpected(r.error().message());
  co_return Outcome{};
}

}  // namespace corbel_gui
