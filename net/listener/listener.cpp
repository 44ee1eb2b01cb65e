#include "net/listener/listener.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "net/common/bounded_tasks.hpp"
#include "net/common/log.hpp"
#include "net/common/timeout.hpp"
#include "net/punch_session/punch_session.hpp"

namespace linkrill::listener {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("linkrill::listener");
  return l;
}

Task<std::optional<Result<void>>> finished(Task<Result<void>> work) {
  co_return std::optional<Result<void>>(co_await detail::run_catching(std::move(work)));
}

// Released however the listener ends: the serving tasks recorded there go too.
struct ReleaseOwner {
  std::shared_ptr<node::TaskOwner> owner;
  ~ReleaseOwner() { owner->release(); }
};

enum class Taken { Ok, AlreadyTaken, Gone };

// A listener that is dropped gives the link's request queue back to the
// link's entry, so the next listener of the link takes it up; a queue the
// dispatcher closed stays gone with it.
struct GiveBackRequests {
  std::shared_ptr<node::PeerNode> node;
  std::uint64_t id;
  std::optional<punch_session::PunchRequestQueue>& requests;
  ~GiveBackRequests() {
    if (!requests || requests->is_closed()) return;
    node->signaling_links()->with([&](node::LinkTable& t) {
      auto it = t.find(id);
      if (it != t.end() && !it->second.requests) it->second.requests = std::move(*requests);
    });
  }
};

Task<void> ignoring_result(Task<Result<void>> work) { (void)co_await std::move(work); }

void refused(log::RateLimited& limiter, const std::string& peer, const Error& why) {
  if (auto held_back = limiter.allow())
    logger()->warn("拒绝打洞请求（对端 {}，此前 {} 条未记录）: {}", peer.substr(0, 16), *held_back, why.message());
}

// A peer at its share makes room by ending its own oldest request. A manager
// that reconnects or fails over leaves rounds behind (waiting for a Go that
// never comes) that look like live ones here, and its new round must not
// wait for them to run out; the peer still holds no more than its share, and
// no other peer's work is touched. False when the oldest did not end in time.
Task<bool> end_oldest(BoundedTaskSet& tasks, const std::string& peer, std::size_t share,
                      std::chrono::nanoseconds limit, log::RateLimited& limiter) {
  while (tasks.running(peer) >= share) {
    auto oldest = tasks.oldest(peer);
    if (!oldest) break;
    oldest->abort();
    auto ending = oldest->join();
    Error slow(ErrorKind::TimedOut, "punch request did not end");
    (void)co_await with_timeout(limit, std::move(ending), std::move(slow));
    // Not ended in time, or the listener itself is being cancelled.
    if (!oldest->is_finished()) co_return false;
    if (auto held_back = limiter.allow())
      logger()->info("{}，结束其最早的打洞请求（对端 {}，此前 {} 条未记录）", kTextPeerPunchLimit, peer.substr(0, 16),
                     *held_back);
  }
  co_return true;
}

}  // namespace

Task<Result<void>> punch_request_task(node::PunchTaskInputs inputs, node::PunchHandler handler,
                                      std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Losing the race drops the work and everything it holds, its session included.
  auto raced = co_await (finished(handler(std::move(inputs))) || timer.async_wait(use_tuple));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Result<void>{};
  if (raced.index() == 1) {
    logger()->warn("打洞处理超时: {}", kTextPunchTimedOut);
  } else if (auto& done = *std::get<0>(raced); !done) {
    logger()->warn("处理打洞失败: {}", done.error().message());
  }
  co_return Result<void>{};
}

Task<Result<void>> signaling_listener(std::shared_ptr<node::PeerNode> node, signaling::SignalingLink link,
                                      node::PunchHandler handler, ListenerOptions options) {
  auto ensured = co_await dispatch::ensure_link_dispatcher(node, link, options.link);
  if (!ensured) co_return std::unexpected(std::move(ensured).error());
  const std::uint64_t id = ensured->link_id;
  const bool v2_enabled = ensured->v2_enabled;

  std::optional<punch_session::PunchRequestQueue> requests;
  const Taken taken = node->signaling_links()->with([&](node::LinkTable& t) {
    auto it = t.find(id);
    // The dispatcher ended between the set-up and here.
    if (it == t.end()) return Taken::Gone;
    if (!it->second.requests) return Taken::AlreadyTaken;
    requests = std::exchange(it->second.requests, std::nullopt);
    return Taken::Ok;
  });
  if (taken == Taken::AlreadyTaken) co_return fail(ErrorKind::AlreadyExists, std::string(kTextAlreadyListening));
  if (taken == Taken::Gone) co_return fail(ErrorKind::Closed, std::string(kTextDispatcherEnded));

  GiveBackRequests give_back{node, id, requests};
  log::RateLimited refusals;
  log::RateLimited replaced;
  ReleaseOwner owner{std::make_shared<node::TaskOwner>(node->executor())};
  // The punch tasks, bounded in all and per peer; a task stops counting when
  // it ends, however it ends.
  BoundedTaskSet tasks(node->executor());
  for (;;) {
    Result<bool> ready = co_await requests->wait_nonempty();
    if (!ready) co_return std::unexpected(std::move(ready).error());
    if (!*ready) {
      owner.owner->release();
      tasks.close();
      requests->close();
      co_return fail(ErrorKind::Closed, std::string(kTextDispatcherEnded));
    }
    auto request = requests->try_recv();
    if (!request) continue;
    // A peer at its share ends its own oldest request first, so one peer's
    // burst leaves room for the others and never holds off its own new
    // round. Over the limit, or no session for the key: dropped without a
    // word; the dialling peer's own time limits apply.
    const std::string peer = request->key.peer;
    const TaskBound bound{.limit = options.max_punch_tasks,
                          .key = peer,
                          .share = options.max_punch_tasks_per_peer,
                          .share_text = kTextPeerPunchLimit};
    if (tasks.running(peer) >= bound.share &&
        !co_await end_oldest(tasks, peer, bound.share, options.end_oldest_limit, replaced)) {
      refused(refusals, peer, Error(ErrorKind::WouldBlock, std::string(kTextPeerPunchLimit)));
      continue;
    }
    if (tasks.running() >= bound.limit) continue;
    auto session = punch_session::register_punch_session(node->punch_sessions(), request->key);
    if (!session) {
      if (session.error().text() == punch_session::kTextPeerSessionLimit) refused(refusals, peer, session.error());
      continue;
    }
    node::PunchTaskInputs inputs{link, std::move(*session), std::move(*request), node, owner.owner, v2_enabled};
    // Room was checked above and nothing else admits to the set.
    (void)tasks.spawn(bound, ignoring_result(punch_request_task(std::move(inputs), handler, options.punch_limit)));
  }
}

}  // namespace linkrill::listener
