// The service core: the long-running body of the file-server service. It
// brings the file server up in a fixed order (log, network watch, status
// record and heartbeat, identity, folder protection, shares, keep-awake,
// deployment configuration, node with the file service, port mapping,
// status monitor), hands over to the connection loop, and on a stop closes
// the signalling link, the port mapping and the node's endpoint within
// bounded budgets. Every long wait is raced against the shutdown wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/common/clock.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/config/config.hpp"
#include "net/config/stun_resolution.hpp"
#include "net/listener/listener.hpp"
#include "net/node/mapping_tasks.hpp"
#include "net/punch/listen.hpp"
#include "net/signaling_start/signaling_start.hpp"
#include "server/data_dir.hpp"
#include "server/keep_awake.hpp"
#include "server/network_watch.hpp"
#include "server/state/status_tasks.hpp"
#include "server/version.hpp"

namespace corbel_gui {

inline constexpr std::string_view kServerProduct = "file-server";
inline constexpr std::string_view kSignalingTrustFile = "signaling-tofu.txt";
inline constexpr std::string_view kStoppedReason = "stopped";

inline constexpr std::string_view kTextNoValidShares = "无有效共享目录";
inline constexpr std::string_view kTextNoSignalingAddress = "信令地址未配置";
inline constexpr std::string_view kTextAllSharesInvalid = "共享目录全部无效——请在程序中重新配置";
inline constexpr std::string_view kTextNotConfigured = "服务未配置（config.json 缺少服务器地址）";

// The connection loop's timings.
struct LoopTimings {
  std::chrono::nanoseconds registration = std::chrono::seconds(10);
  // Closing a signalling link or stopping the port mapping on a reconnection.
  std::chrono::nanoseconds reconnect_step = std::chrono::seconds(3);
  std::chrono::nanoseconds watch_period = std::chrono::seconds(5);
  // A longer time between two ticks of the watch counts as a change.
  std::chrono::nanoseconds clock_gap = std::chrono::seconds(15);
  std::chrono::nanoseconds settle = std::chrono::milliseconds(500);
  // The back-off is min(2^min(n,5),30) of `backoff_unit` and 0..500 of `jitter_unit`.
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
  std::chrono::nanoseconds jitter_unit = std::chrono::milliseconds(1);
};

struct CoreTimings {
  // How often the share configuration is read again while there is none.
  std::chrono::nanoseconds share_recheck = std::chrono::seconds(10);
  // Each step of the stop sequence.
  std::chrono::nanoseconds stop_step = std::chrono::seconds(3);
  status::StatusTimings status;
  LoopTimings loop;
  linkrill::node::MappingTaskTiming mapping;
  linkrill::signaling_start::SignalingTiming signaling;
  linkrill::listener::ListenerOptions listener;
  linkrill::punch::ListenTiming punch;
  linkrill::config::StunResolveOptions stun;
};

// What the core takes from its process; the defaults are the real ones.
struct CoreEnvironment {
  std::function<void(const std::filesystem::path& data_dir)> install_logging;
  std::function<bool()> shutdown_requested;
  status::ShutdownWait shutdown_wait;
  std::function<linkrill::config::NetworkConfig()> load_config;
  std::function<std::expected<std::unique_ptr<NetworkWatch>, std::string>()> watch_network;
  std::function<uint64_t()> network_changes;
  std::function<std::expected<KeepAwake, std::string>(std::string_view reason)> keep_awake;
  std::function<linkrill::Result<void>(const std::filesystem::path& data_dir)> harden_data_dir;
  // The clock of the watch's gap check: boot time, which also runs while
  // the machine sleeps (the monotonic clock here stops then).
  std::shared_ptr<const linkrill::Clock> gap_clock;
  // The random part of the back-off.
  std::function<uint64_t()> random64;
  // Sees every back-off delay before its wait, and the node once it is
  // built (tests).
  std::function<void(std::chrono::nanoseconds)> on_backoff;
  std::function<void(const std::shared_ptr<linkrill::node::PeerNode>&)> on_node;

  static CoreEnvironment process();
};

struct CoreOptions {
  CoreTimings timings;
  CoreEnvironment env = CoreEnvironment::process();
};

// Success after a stop; a start-up failure as one error with its causes.
// Network trouble never ends it.
linkrill::Task<linkrill::Result<void>> run_service_core(std::filesystem::path data_dir, CoreOptions options = {});

// The core as the service role runs it: its outcome as one text (the error
// and its causes joined by ": ").
linkrill::Task<Outcome> run_core_and_report(std::filesystem::path data_dir);

// min(2^min(n,5),30) back-off units plus `random % 501` jitter units.
std::chrono::nanoseconds backoff_delay(uint32_t attempts, uint64_t random, const LoopTimings& timings);

// Whether two configurations agree in every setting the watch compares
// (the update servers are not among them).
bool same_watched_settings(const linkrill::config::NetworkConfig& a, const linkrill::config::NetworkConfig& b);

}  // namespace corbel_gui
