// The signalling listener of a file-server node: it makes sure its link has
// a dispatcher, takes the link's queue of punch requests and works on each
// request in a punch task of its own, under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/dispatch/dispatch.hpp"
#include "net/node/node.hpp"
#include "net/node/punch_task.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::listener {

inline constexpr std::string_view kTextAlreadyListening = "信令监听已启动";
inline constexpr std::string_view kTextDispatcherEnded = "信令dispatcher退出";
inline constexpr std::string_view kTextPunchTimedOut = "deadline has elapsed";
inline constexpr std::string_view kTextPeerPunchLimit = "对端打洞任务超限";
// One peer's share of the punch tasks.
inline constexpr std::size_t kMaxPunchTasksPerPeer = 4;

struct ListenerOptions {
  // The longest one punch request is worked on.
  std::chrono::nanoseconds punch_limit = std::chrono::seconds(30);
  // Punch tasks at once (finished ones not yet collected count); a request
  // beyond them is dropped.
  std::size_t max_punch_tasks = 32;
  // One peer's share of them; a further request of the peer ends the peer's
  // oldest one (a line, at most one per few seconds, says so), or is refused
  // with a warning when that does not end within end_oldest_limit.
  std::size_t max_punch_tasks_per_peer = kMaxPunchTasksPerPeer;
  std::chrono::nanoseconds end_oldest_limit = std::chrono::seconds(1);
  dispatch::LinkPolicy link;
};

// Never succeeds: runs until dropped, or fails with "信令连接dispatcher超限", a subscription
// error, "信令监听已启动" (another listener holds the link's requests), or
// "信令dispatcher退出" (the link's dispatcher ended). Dropping it, like
// failing, aborts its punch tasks and releases their task owner; the link's
// dispatcher and entry stay.
Task<Result<void>> signaling_listener(std::shared_ptr<node::PeerNode> node, signaling::SignalingLink link,
                                      node::PunchHandler handler, ListenerOptions options = {});

// One request: the handler under the limit; a time-out or failure is logged.
Task<Result<void>> punch_request_task(node::PunchTaskInputs inputs, node::PunchHandler handler,
                                      std::chrono::nanoseconds limit);

}  // namespace linkrill::listener
