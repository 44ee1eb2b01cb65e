/*
 * Gives each signalling link one running dispatcher, recorded in the node's link table under the
 * link's id. A call first looks the id up and returns the stored flag if an entry exists.
 * Otherwise it settles whether reliable signalling is used, subscribes if so, then starts the
 * session and stores its entry. The table is locked twice and never across a co_await, so the
 * second lock has to look the id up again.
 */
#include <optional>
#include <utility>
#include <variant>

#include "net/dispatch/dispatch.hpp"
#include "net/signaling/carrier.hpp"
#include "net/proto/request.hpp"
#include "net/proto/response.hpp"

namespace linkrill::dispatch {

namespace hcc = https_control_client;
using proto::Request;
using proto::Response;

namespace {

// Whether the link offers reliable signalling, under the policy's rule.
Task<Result<bool>> link_is_v2(const signaling::SignalingLink& link, const LinkPolicy& policy) {
  auto offered = co_await signaling::offers_reliable(link, policy.rpc);
  if (!offered) {
    // Strict turns a failed query into an error; under another rule the link carries on as legacy.
    // A successful answer of false is no error, even under Strict.
    if (policy.capabilities == CapabilityRule::Strict) co_return std::unexpected(std::move(offered).error());
    co_return false;
  }
  co_return *offered;
}

// Prunes finished entries; the flag of the link's entry when it has one.
// Entries taken out are dropped outside the lock.
Result<std::optional<bool>> look_up(Locked<node::LinkTable>& table, std::uint64_t id) {
  std::vector<node::LinkEntry> finished;
  auto found = table.with([&](node::LinkTable& t) -> Result<std::optional<bool>> {
    for (auto it = t.begin(); it != t.end();) {
      if (it->second.dispatcher.is_finished()) {
        finished.push_back(std::move(it->second));
        it = t.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = t.find(id); it != t.end()) return std::optional<bool>(it->second.v2_enabled);
    // Checked after pruning and after the lookup, so a full table still serves links it already
    // holds and refuses only new ones.
    if (t.size() >= kMaxLinks) return fail(ErrorKind::Other, std::string(kTextLinkLimit));
    return std::optional<bool>();
  });
  for (auto& e : finished) {
    if (e.requests) e.requests->close();
  }
  return found;
}

}  // namespace

SessionInputs node_session_inputs(const node::PeerNode& node, signaling::SignalingLink link, std::uint64_t link_id,
                                  punch_session::PunchRequestQueue requests, bool v2_enabled, DispatchTiming timing) {
  return SessionInputs{
      .link = std::move(link),
      .identity = node.identity(),
      .sessions = node.punch_sessions(),
      .nominating_peers = node.nominating_peers(),
      .requests = std::move(requests),
      .legacy_enabled = node.legacy_enabled(),
      .link_id = link_id,
      .registration = node::LinkRegistration(std::weak_ptr(node.signaling_links()), node.punch_sessions(), link_id),
      .v2_enabled = v2_enabled,
      .unix_clock = node.unix_clock(),
      .timing = std::move(timing),
  };
}

Task<Result<LinkDispatch>> ensure_link_dispatcher(std::shared_ptr<node::PeerNode> node, signaling::SignalingLink link,
                                                  LinkPolicy policy) {
  const std::uint64_t id = punch_session::signal_link_id(link);
  const auto& table = node->signaling_links();
  LR_CO_TRY_ASSIGN(std::optional<bool> existing, look_up(*table, id));
  if (existing) co_return LinkDispatch{id, *existing};

  LR_CO_TRY_ASSIGN(const bool v2, co_await link_is_v2(link, policy));
  // Subscribing comes before the entry exists, so a failure here leaves nothing in the table and a
  // later call starts over.
  if (v2) LR_CO_TRY(co_await signaling::subscribe(link, policy.rpc));

  const bool found = table->with([&](node::LinkTable& t) {
    // Another call may have added this link during the awaits above. Its flag wins, even where
    // this call's own query gave a different v2.
    if (auto it = t.find(id); it != t.end()) {
      existing = it->second.v2_enabled;
      return true;
    }
    auto requests = punch_session::new_punch_request_queue();
    auto inputs = node_session_inputs(*node, link, id, requests, v2, policy.dispatch);
    // Spawned while the table is locked: the session's release needs the same lock, so it cannot
    // run before the entry is in.
    auto dispatcher = spawn(node->executor(), signaling_session(std::move(inputs)));
    t.emplace(id, node::LinkEntry{std::make_shared<signaling::SignalingLink>(std::move(link)), std::move(dispatcher),
                                  std::move(requests), v2});
    return false;
  });
  if (found) co_return LinkDispatch{id, *existing};
  co_return LinkDispatch{id, v2};
}

}  // namespace linkrill::dispatch
