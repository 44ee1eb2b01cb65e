// The lease task: keeps one confirmed mapping alive on its renewal schedule
// and removes it when the node stops it, the network changes or the schedule
// ends. It owns the mapping and its client socket.
#pragma once

#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "net/common/error.hpp"
#include "net/port_mapping/node_services.hpp"
#include "net/port_mapping/session.hpp"

namespace linkrill::port_mapping {

struct ScheduleEnded {
  Result<void> result;
};
struct StopRequested {};
struct NetworkChanged {};
using LeaseOutcome = std::variant<ScheduleEnded, StopRequested, NetworkChanged>;

asio::awaitable<Result<void>> run_lease_task(PortMapping mapping, MappingStopReceiver stop,
                                             std::shared_ptr<const NetworkEpoch> epoch,
                                             std::uint64_t epoch_at_setup, MappingConfirmationGuard guard);

asio::awaitable<LeaseOutcome> maintain_lease(PortMapping& mapping, MappingStopReceiver& stop,
                                             const NetworkEpoch& epoch, std::uint64_t epoch_at_setup);

asio::awaitable<Result<void>> renew_mapping(GatewayMapping& mapping);
asio::awaitable<Result<void>> renew_upnp_mapping(UpnpMapping& mapping);

}  // namespace linkrill::port_mapping
