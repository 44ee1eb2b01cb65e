// The standby keeper: once per committed connection, a second connection to
// the same server through the same node (a punched round of the other
// address family over a live signalling link, or direct dials to at most 3
// of the server's candidates of that family), proved by a listing and
// parked in the slot only if the slot still holds the connection it was
// made for.
#pragma once

#include <cstdint>
#include <memory>

#include "manager/app_state.hpp"
#include "net/client/direct.hpp"
#include "net/common/error.hpp"

namespace ferrant_gui {

// Starts the keeper for generation `generation` when the slot still holds
// it; `link` is the attempt's signalling link, held until the keeper ends
// so that its round can use it.
linkrill::Result<void> start_standby_keeper(App& app, uint64_t generation,
                                            std::shared_ptr<linkrill::client::AttemptGuard> link);

}  // namespace ferrant_gui
