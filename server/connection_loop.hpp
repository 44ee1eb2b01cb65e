// The service core's connection loop: each pass reads the deployment
// configuration, refreshes the node's STUN servers, confirms the router
// mapping again, registers with a rendezvous server and listens while a
// watch looks for a changed setting, a network change or a clock gap. A
// failure backs off; a change reconnects at once. The loop returns only
// once the shutdown flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "net/common/log.hpp"
#include "net/common/tasks.hpp"
#include "net/node/node.hpp"
#include "net/signaling/quic_link.hpp"
#include "server/service_core.hpp"
#include "server/state/status_tasks.hpp"

namespace corbel_gui {

// What the core and its loop share once the node is up.
struct CoreState {
  std::filesystem::path data_dir;
  std::shared_ptr<linkrill::node::PeerNode> node;
  status::SharedStatus status;
  std::shared_ptr<status::OnlineFlag> online;
  // The link of the last successful registration.
  std::optional<linkrill::signaling::SignalingLink> link;
  uint32_t attempts = 0;
};

// Races `op` against the shutdown wait: nothing when the stop came first.
template <class T>
linkrill::Task<std::optional<linkrill::Result<T>>> unless_stopped(linkrill::Task<linkrill::Result<T>> op,
                                                                   const status::ShutdownWait& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto wrapped = [](linkrill::Task<linkrill::Result<T>> t) -> linkrill::Task<std::optional<linkrill::Result<T>>> {
    co_return std::optional<linkrill::Result<T>>(co_await linkrill::detail::run_catching(std::move(t)));
  };
  auto stop = shutdown();
  auto r = co_await (wrapped(std::move(op)) || std::move(stop));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Runs `op` for at most `limit`; whether it succeeded in time.
linkrill::Task<bool> within(std::chrono::nanoseconds limit, linkrill::Task<linkrill::Result<void>> op);

// The core's logger.
std::shared_ptr<spdlog::logger> core_logger();

// Changes the shared record and writes the status file, under the status
// lock and off the network threads.
linkrill::Task<void> update_status(const CoreState& state, std::function<void(status::ServiceStatusData&)> change);

// Runs until the shutdown flag is found set; the caller then stops.
linkrill::Task<void> run_connection_loop(CoreState& state, const CoreOptions& options);

}  // namespace corbel_gui
