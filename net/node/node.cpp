/*
 * Builds the peer node and keeps the state that its accept loop, punching, file service and port
 * mapping share. Construction binds one UDP socket, puts the QUIC endpoint on it and fills a set
 * of shared tables; the accept loop starts once a share configuration is applied. Tasks receive
 * shared pointers to those tables instead of the node, so the destructor can close the endpoint
 * and abort them. The guard objects each undo one registration, and their release may be called
 * twice or on a moved-from object. A network epoch, raised on every cache reset, makes results
 * from an earlier network unusable.
 */
#include "net/node/node.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "net/demux/demux.hpp"
#include "net/proto/hub_push.hpp"
#include "net/puncher/nomination.hpp"
#include "net/server/hub.hpp"
#include "net/server/mailboxes.hpp"
#include "net/server/server_details.hpp"
#include "net/server/service_log.hpp"
#include "net/server/upload.hpp"
#include "net/server/upload_sessions.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::node {

// A clock set before 1970 gives 0 rather than a negative count that would wrap to a huge unsigned
// value.
std::uint64_t unix_now_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = duration_cast<milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

// ---------------------------------------------------------------------------

void NominatingPeers::mark(std::string_view fingerprint) {
  // Two maps mirror each other: one finds a peer's last mark number, the other lists the numbers
  // in order, so its first entry is the oldest mark. Both must change together. With a bound of 2,
  // marking A, B, A gives B number 1 and A number 2; marking C then drops B.
  std::string key = fingerprint_key(fingerprint);
  state_.with([&](State& s) {
    const std::uint64_t n = s.next++;
    if (auto it = s.marks.find(key); it != s.marks.end()) {
      s.order.erase(it->second);
      it->second = n;
      s.order.emplace(n, key);
      return;
    }
    // Full: the peer marked longest ago makes room. A set that took no one
    // new once full would leave every later peer unmarked for good (and
    // identities cost nothing); a peer in a punch is marked again by each of
    // its verified messages, so it is not the one that goes.
    if (bound_ == 0) return;
    if (s.marks.size() >= bound_) {
      auto oldest = s.order.begin();
      s.marks.erase(oldest->second);
      s.order.erase(oldest);
    }
    // The key is copied here and moved on the next line, so these two inserts cannot swap places
    // as written.
    s.order.emplace(n, key);
    s.marks.emplace(std::move(key), n);
  });
}

bool NominatingPeers::contains(std::string_view fingerprint) const {
  std::string key = fingerprint_key(fingerprint);
  return state_.with([&](const State& s) { return s.marks.contains(key); });
}

std::size_t NominatingPeers::size() const {
  return state_.with([](const State& s) { return s.marks.size(); });
}

// ---------------------------------------------------------------------------

AdmissionWindow::AdmissionWindow(std::string peer, std::uint64_t attempt, std::shared_ptr<Locked<WindowTable>> windows,
                                 std::shared_ptr<Locked<PeerSet>> admitted, std::function<std::uint64_t()> clock)
    : peer_(std::move(peer)),
      attempt_(attempt),
      windows_(std::move(windows)),
      admitted_(std::move(admitted)),
      clock_(std::move(clock)) {}

// The window held so far is released first, since overwriting the fields would leave its attempt
// in the table with no one to remove it. The self-check keeps a self-assignment from releasing
// itself.
AdmissionWindow& AdmissionWindow::operator=(AdmissionWindow&& o) noexcept {
  if (this != &o) {
    release();
    peer_ = std::move(o.peer_);
    attempt_ = o.attempt_;
    windows_ = std::move(o.windows_);
    admitted_ = std::move(o.admitted_);
    clock_ = std::move(o.clock_);
  }
  return *this;
}

// An expiry equal to `now_ms` already counts as expired. Say a peer has attempts ending at 100 and
// 200: giving up the second at time 150 removes both, so the peer leaves the table and the
// admitted set. At time 50 the first would remain and the peer would stay admitted.
void expire_admission(Locked<WindowTable>& windows, Locked<PeerSet>& admitted, const std::string& peer,
                    std::optional<std::uint64_t> attempt, std::uint64_t now_ms) {
  windows.with([&](WindowTable& table) {
    auto it = table.find(peer);
    if (it == table.end()) return;
    if (attempt) it->second.erase(*attempt);
    std::erase_if(it->second, [&](const auto& entry) { return entry.second <= now_ms; });
    if (!it->second.empty()) return;
    table.erase(it);
    // Done while the windows lock is still held, so no new attempt can be stored between finding
    // the peer without any and withdrawing its admission.
    admitted.with([&](PeerSet& set) { set.erase(peer); });
  });
}

namespace {

// One generator per thread, so drawing a number needs no lock.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

void AdmissionWindow::release() {
  // Empty after an earlier release or a move. The test comes before the clock call because a
  // moved-from clock must not be called.
  if (!windows_) return;
  expire_admission(*windows_, *admitted_, peer_, attempt_, clock_());
  windows_.reset();
  admitted_.reset();
}

// ---------------------------------------------------------------------------

TaskOwner& TaskOwner::operator=(TaskOwner&& o) noexcept {
  if (this != &o) {
    release();
    tasks_ = std::move(o.tasks_);
  }
  return *this;
}

// A moved-from owner has no task set and gives false, just as a refusal by the set does.
bool TaskOwner::spawn(Task<void> task) { return tasks_ && tasks_->spawn({}, std::move(task)).has_value(); }

Result<void> TaskOwner::adopt(std::size_t limit, std::string_view closed_text, std::string_view full_text,
                              const std::function<Result<TaskHandle<void>>()>& start) {
  if (!tasks_) return fail(ErrorKind::Cancelled, std::string(closed_text));
  LR_TRY(tasks_->adopt({.limit = limit, .full_text = full_text, .closed_text = closed_text}, start));
  return {};
}

// The set is closed but kept, so a later spawn or adopt still reaches it and is refused there.
// Only a move leaves the pointer null.
void TaskOwner::release() {
  if (tasks_) tasks_->close();
}

ConnectionOwner& ConnectionOwner::operator=(ConnectionOwner&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

// Dropping the pointer after the close makes a second release do nothing, so the connection is
// closed through this owner once.
void ConnectionOwner::release() {
  if (!conn_) return;
  conn_->close(server::kConnectionOwnerCancelledCode, server::kConnectionOwnerCancelled);
  conn_.reset();
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<PeerNode>> build_node_endpoint(Executor ex, transport::NodeIdentity identity,
                                                      std::vector<SocketAddr> stun_servers, NodeOptions options) {
  // The preferred port is a wish: if it cannot be bound, the second attempt takes whatever port is
  // free. With a preference of 0 the first attempt already asked for that, so its error stands.
  auto bound = demux::bind_demux_socket(ex, SocketAddr(asio::ip::address_v6::any(), options.preferred_port));
  if (!bound && options.preferred_port != 0)
    bound = demux::bind_demux_socket(ex, SocketAddr(asio::ip::address_v6::any(), 0));
  LR_TRY_ASSIGN(auto demux, std::move(bound));
  LR_TRY_ASSIGN(auto server_cfg, transport::server_tls_config(identity));
  quic::Endpoint::Options eo;
  eo.server = std::move(server_cfg);
  // Derived from the identity, so a node restarted with the same identity can produce resets that
  // peers of its earlier run recognise.
  eo.reset_secret = transport::stateless_reset_secret(identity);
  auto endpoint = quic::Endpoint::create(ex, quic::demux_datagram_socket(demux), std::move(eo));
  if (!endpoint) return std::unexpected(std::move(endpoint).error().context(std::string(kTextEndpointFailed)));
  LR_TRY_ASSIGN(auto client_cfg, transport::client_tls_config_with_cert(identity));
  (*endpoint)->set_default_client_config(std::move(client_cfg));

  // Plain `new` because the constructor is private and std::make_shared cannot reach it. No step
  // from here on returns an error, so callers never receive a half-filled node.
  std::shared_ptr<PeerNode> node(new PeerNode(ex));
  node->options_ = std::move(options);
  node->identity_ = std::move(identity);
  node->initial_stun_servers_ = std::move(stun_servers);
  node->demux_ = std::move(demux);
  node->endpoint_ = *endpoint;
  node->network_epoch_->value.store(1);
  node->server_details_ = std::make_shared<server::ServerDetails>();
  // Reads the options through the node, since the parameter was moved from above; the limits,
  // timing and clock below do the same.
  node->upload_temps_ = server::UploadTempRecord::make(node->options_.upload_temps);
  auto& s = node->shared_;
  // This struct is copied into the accept loop. The tables are therefore held by shared pointer,
  // so both sides see the same contents, while limits, timing and clock are plain copies taken
  // now.
  s.endpoint = node->endpoint_;
  s.own_fingerprint = node->identity_.fingerprint;
  s.incoming_routes = std::make_shared<Locked<RouteTable>>();
  s.file_service = std::make_shared<Locked<std::shared_ptr<server::FileServiceContext>>>();
  s.admitted_peers = std::make_shared<Locked<PeerSet>>();
  s.admission_windows = std::make_shared<Locked<WindowTable>>();
  s.nominating_peers = std::make_shared<NominatingPeers>(node->options_.limits.nominating_peers);
  s.nomination_tickets = std::make_shared<puncher::NominationTicketTable>();
  s.limits = node->options_.limits;
  s.timing = node->options_.timing;
  s.unix_clock = node->options_.unix_clock;
  return node;
}

LinkRegistration& LinkRegistration::operator=(LinkRegistration&& o) noexcept {
  if (this != &o) {
    release();
    links_ = std::move(o.links_);
    sessions_ = std::move(o.sessions_);
    link_id_ = o.link_id_;
  }
  return *this;
}

// Punch sessions of the link go first, then its table entry. Both pointers are cleared on the way,
// so a repeated call finds nothing to do. The table is held weakly: if the node has gone, there is
// no entry left to remove.
void LinkRegistration::release() {
  if (sessions_) sessions_->remove_link(link_id_);
  sessions_.reset();
  auto links = links_.lock();
  links_.reset();
  if (!links) return;
  // Taken out under the lock, dropped outside it.
  auto entry = links->with([&](LinkTable& t) -> std::optional<LinkEntry> {
    auto it = t.find(link_id_);
    if (it == t.end()) return std::nullopt;
    LinkEntry e = std::move(it->second);
    t.erase(it);
    return e;
  });
  // The queue is still here only if no listener took it; closing it then falls to this call.
  if (entry && entry->requests) entry->requests->close();
}

// Closing the endpoint comes first, which also ends the accept loop's supply of connections; the
// aborts follow. Handles are exchanged out of their slots under the lock and aborted after it is
// released.
PeerNode::~PeerNode() {
  if (endpoint_) endpoint_->close(kOwnerGoneCode, kNodeOwnerDropped);
  owned_tasks_.close();
  auto serving = serving_task_.with([](auto& t) { return std::exchange(t, std::nullopt); });
  if (serving) serving->abort();
  // The entries stay: each dispatcher's registration removes its own.
  signaling_links_->with([](LinkTable& links) {
    for (auto& [id, entry] : links) entry.dispatcher.abort();
  });
  // Aborted, not stopped: the lease is left to run out at the gateway.
  auto lease = mapping_task_.running.with([](auto& t) { return std::exchange(t, std::nullopt); });
  if (lease) {
    lease->task.abort();
    // The stop sender stays alive until the task has ended, so the abort is
    // not taken for a stop (which would delete the mapping).
    linkrill::spawn(ex_, [](MappingTask t) -> Task<void> { (void)co_await t.task.join(); }(std::move(*lease)));
  }
}

// Surplus entries are cut from the end: with the default limit of 64, a list of 70 loses its last
// 6. The list is stored before the reset, so whoever sees the returned epoch also finds the new
// servers.
std::uint64_t PeerNode::set_stun_servers(std::vector<SocketAddr> servers) {
  if (servers.size() > options_.limits.stun_servers) servers.resize(options_.limits.stun_servers);
  stun_servers_.with([&](auto& v) { v = std::move(servers); });
  return reset_network_caches();
}

// An empty replacement list counts as set and is returned as such; only a list that was never
// replaced falls back to the initial one.
std::vector<SocketAddr> PeerNode::stun_servers() const {
  return stun_servers_.with([&](const auto& v) { return v ? *v : initial_stun_servers_; });
}

std::optional<std::vector<SocketAddr>> PeerNode::chosen_stun_servers() const {
  return stun_servers_.with([&](const auto& v) -> std::optional<std::vector<SocketAddr>> {
    if (v) return *v;
    // An empty initial list means no choice was made, whereas an empty replacement above is a
    // choice and is returned as an empty list.
    if (!initial_stun_servers_.empty()) return initial_stun_servers_;
    return std::nullopt;
  });
}

void PeerNode::set_prediction_servers(std::vector<SocketAddr> servers) {
  prediction_servers_.with([&](auto& v) { v = std::move(servers); });
}

std::vector<SocketAddr> PeerNode::prediction_servers() const {
  return prediction_servers_.with([](const auto& v) { return v; });
}

// Capped like the general list, but the caches and epoch stay as they are. Starting a port mapping
// reads this list afresh.
void PeerNode::set_mapping_confirm_servers(std::vector<SocketAddr> servers) {
  if (servers.size() > options_.limits.mapping_confirm_servers)
    servers.resize(options_.limits.mapping_confirm_servers);
  mapping_confirm_servers_.with([&](auto& v) { v = std::move(servers); });
}

std::vector<SocketAddr> PeerNode::mapping_confirm_servers() const {
  return mapping_confirm_servers_.with([](const auto& v) { return v; });
}

void PeerNode::set_server_details(proto::Response::ServerInfo info) { server_details_->set(std::move(info)); }

// Forgets what was learned on the old network and returns the new epoch: fetch_add gives the value
// before the addition, hence the final + 1.
std::uint64_t PeerNode::reset_network_caches() {
  peer_address_cache_.with([](auto& c) { c.clear(); });
  // Waiting punches see their inboxes close.
  punch_sessions_->clear();
  confirmed_->clear();
  shared_.nomination_tickets->clear();
  // Raised last, so a reader of the new epoch finds nothing of the old network.
  return network_epoch_->value.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::uint64_t PeerNode::current_network_epoch() const { return port_mapping::node_network_epoch(*network_epoch_); }

Result<std::uint16_t> PeerNode::demux_local_port() const {
  LR_TRY_ASSIGN(auto addr, demux_->local_addr());
  return addr.port();
}

// The epoch is compared even though a reset clears the slot, because a set-up that began earlier
// may store its result afterwards. An entry from epoch 1 is ignored once the epoch is 2. A lease
// ending exactly now has ended.
std::optional<SocketAddr> PeerNode::confirmed_mapping() const {
  auto entry = confirmed_->get();
  if (!entry || entry->epoch != current_network_epoch()) return std::nullopt;
  if (entry->expiry <= std::chrono::steady_clock::now()) return std::nullopt;
  return entry->mapped;
}

namespace {

// The hub's mailboxes push to a subscriber over its own connection and see
// a closed connection as gone.
server::MailboxOptions wired_mailbox_options() {
  server::MailboxOptions o;
  o.push = [](std::shared_ptr<proto::Connection> conn, proto::ReliableSignal signal) -> Task<Result<bool>> {
    co_return co_await proto::serve_reliable_signal(*conn, signal);
  };
  o.is_open = [](const proto::Connection& conn) {
    auto* quic_conn = dynamic_cast<const quic::Connection*>(&conn);
    // A connection of another type cannot be asked whether it is closed, so it counts as open.
    return quic_conn == nullptr || !quic_conn->is_closed();
  };
  return o;
}

}  // namespace

void PeerNode::apply_share_config(std::vector<server::Share> shares, std::vector<std::string> read_only_aliases,
                                  std::optional<std::filesystem::path> default_shared_dir) {
  // Stored as a copy, because the list itself is moved into the new context below.
  shares_.with([&](auto& v) { v = shares; });
  read_only_aliases_.with([&](auto& v) { v = read_only_aliases; });
  default_shared_dir_.with([&](auto& v) { v = default_shared_dir; });
  auto ctx = server::build_file_service_context(default_shared_dir ? default_shared_dir->string() : std::string(),
                                                std::move(shares), read_only_aliases, server_details_, upload_temps_);
  // The mailboxes are fitted before the context is published in the shared slot, so no connection
  // can meet the new hub without them.
  ctx->signaling_hub->reliable_mailboxes = std::make_shared<server::ReliableMailboxes>(wired_mailbox_options());
  // The upload table is swapped inside the hub's lock, so both come from the same context even if
  // two configurations are applied at once. Code that needs both locks must take them in this
  // order.
  signaling_hub_.with([&](auto& hub) {
    hub = ctx->signaling_hub;
    upload_sessions_.with([&](auto& uploads) { uploads = ctx->upload_sessions; });
  });
  // The running accept loop holds this same slot, so a later configuration reaches it without a
  // restart. The slot is filled before the loop is first started.
  shared_.file_service->with([&](auto& slot) { slot = ctx; });
  ensure_serving_task();
  // Recorded temporary files of uploads abandoned before (a restart forgets
  // every session) go now rather than stay in the shares for ever.
  if (auto swept = spawn_owned_task(server::sweep_stale_uploads(ctx)); !swept)
    server::server_log()->warn("遗留上传临时文件未清理: {}", swept.error().message());
}

std::shared_ptr<server::FileServiceContext> PeerNode::file_service() const {
  return shared_.file_service->with([](const auto& slot) { return slot; });
}

// Each call adds its own attempt under the peer's key, so several windows for one peer can overlap
// and closing one leaves the others in force.
AdmissionWindow PeerNode::open_admission_window(std::string_view peer) {
  std::string key = fingerprint_key(peer);
  const std::uint64_t attempt = random_u64();
  const std::uint64_t now = options_.unix_clock();
  const std::uint64_t window = options_.timing.admission_window_ms;
  // The sum is capped at the largest value because wrapping round would give an expiry in the
  // past. Normally it is simple addition: 1,000,000 plus a window of 30,000 gives 1,030,000.
  const std::uint64_t expiry = now > std::numeric_limits<std::uint64_t>::max() - window
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + window;
  // The attempt is stored before the peer is admitted. The other way round, an expiry running in
  // between could find no attempt and withdraw the admission just given.
  shared_.admission_windows->with([&](WindowTable& t) { t[key][attempt] = expiry; });
  shared_.admitted_peers->with([&](PeerSet& s) { s.insert(key); });
  return AdmissionWindow(std::move(key), attempt, shared_.admission_windows, shared_.admitted_peers,
                         options_.unix_clock);
}

// Looks only at the set, not at the clock; expire_admission is what takes a peer out after its
// last attempt.
bool PeerNode::is_admitted(std::string_view peer) const {
  std::string key = fingerprint_key(peer);
  return shared_.admitted_peers->with([&](const PeerSet& s) { return s.contains(key); });
}

Result<void> PeerNode::spawn_owned_task(Task<void> task) {
  LR_TRY(spawn_owned_task_handle(std::move(task)));
  return {};
}

// Past the configured number of owned tasks this returns an error with the limit text, so callers
// must check the result before relying on the task.
Result<TaskHandle<void>> PeerNode::spawn_owned_task_handle(Task<void> task) {
  return owned_tasks_.spawn({.limit = options_.limits.owned_tasks, .full_text = kTextOwnedTaskLimit}, std::move(task));
}

// The test and the spawn share one lock, so concurrent calls start a single loop. The loop gets a
// copy of the shared parts and not the node, which would otherwise keep itself alive.
void PeerNode::ensure_serving_task() {
  serving_task_.with([&](std::optional<TaskHandle<void>>& slot) {
    if (!slot) slot = linkrill::spawn(ex_, accept_loop(shared_));
  });
}

}  // namespace linkrill::node
