// The seam between the signalling listener and the listening side of one
// punch request: the listener registers the request's session and hands
// everything the work needs to its punch handler, one call per request.
#pragma once

#include <functional>
#include <memory>

#include "net/common/task.hpp"
#include "net/node/node.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::node {

struct PunchTaskInputs {
  signaling::SignalingLink link;
  punch_session::PunchSession session;
  punch_session::PunchRequest request;
  std::shared_ptr<PeerNode> node;
  // Where the serving tasks of punched connections are recorded; the
  // listener releases it when it ends.
  std::shared_ptr<TaskOwner> owner;
  bool v2_enabled = false;
};

using PunchHandler = std::function<Task<Result<void>>(PunchTaskInputs)>;

}  // namespace linkrill::node
