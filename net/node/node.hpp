// The peer node: the one network presence of a file server. It owns the
// shared UDP socket, the QUIC endpoint on it (accepting and dialling), the
// node identity and the tables that admission, punching and the file service
// share; the small guard objects here undo one registration each when they
// are released. Dropping the node closes its endpoint and aborts its tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/common/bounded_tasks.hpp"
#include "net/common/channels.hpp"
#include "net/common/error.hpp"
#include "net/common/sync.hpp"
#include "net/common/tasks.hpp"
#include "net/port_mapping/node_services.hpp"
#include "net/punch_session/punch_session.hpp"
#include "net/proto/records.hpp"
#include "net/quic/quic.hpp"
#include "net/server/context.hpp"
#include "net/server/serve.hpp"
#include "net/transport/fingerprint.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::demux {
class DemuxSocket;
}
namespace linkrill::puncher {
class NominationTicketTable;
}

namespace linkrill::node {

using SocketAddr = quic::SocketAddr;
using ConnectionPtr = std::shared_ptr<quic::Connection>;

inline constexpr std::uint64_t kRefusedCode = 4;
inline constexpr std::uint64_t kOwnerGoneCode = 6;
inline constexpr std::string_view kIdentityMissing = "identity missing";
inline constexpr std::string_view kNotAdmitted = "not admitted";
inline constexpr std::string_view kNoFileService = "no file service";
inline constexpr std::string_view kInvalidNomination = "invalid session nomination";
inline constexpr std::string_view kRouteFull = "incoming route full";
inline constexpr std::string_view kRouteCancelled = "session route cancelled";
inline constexpr std::string_view kPeerConnectionLimit = "too many connections from this peer";
inline constexpr std::string_view kConnectionLimit = "too many connections";
inline constexpr std::string_view kNodeOwnerDropped = "node owner dropped";
inline constexpr std::string_view kTextOwnedTaskLimit = "节点owned task超限";
inline constexpr std::string_view kTextEndpointFailed = "构造节点端点失败";

struct NodeLimits {
  // Attempts in their handshake or nomination at once.
  std::size_t admissions = 64;
  // Connections the file service serves at once, in all and per peer; they
  // hold no admission place.
  std::size_t served_connections = 512;
  std::size_t served_per_peer = 8;
  std::size_t owned_tasks = 128;
  std::size_t nominating_peers = 1'024;
  std::size_t stun_servers = 64;
  std::size_t mapping_confirm_servers = 8;
};

struct NodeTiming {
  std::chrono::nanoseconds handshake = std::chrono::seconds(3);
  std::chrono::nanoseconds nomination = std::chrono::seconds(3);
  std::uint64_t admission_window_ms = 30'000;
  server::ServeTiming serve;
};

// Wall-clock milliseconds since 1970: 0 before 1970, saturating at the top.
std::uint64_t unix_now_ms();

struct NodeOptions {
  NodeLimits limits;
  NodeTiming timing;
  // Punch rounds offer and take loopback candidates only (a node whose
  // peers all run on this machine).
  bool loopback_only = false;
  // The wall clock every stored expiry is read against.
  std::function<std::uint64_t()> unix_clock = unix_now_ms;
  // Where the record of the upload temporaries is kept between runs (in
  // memory only when unset).
  server::TempRecordStore upload_temps;
  // The UDP port to take where it is free (0: any): a node started again
  // on its last port answers the packets of the last process's connections
  // with a stateless reset, so their peers learn at once that they ended.
  std::uint16_t preferred_port = 0;
};

// The peer's identity and the form its tables key peers by (see
// net/transport/fingerprint.hpp).
using transport::Fingerprint;
using transport::fingerprint_key;
inline constexpr auto& connection_fingerprint = transport::peer_fingerprint;

// Peers whose incoming connections must first present a nomination. Bounded:
// once full, marking a new peer forgets the one marked longest ago (a peer is
// marked again by its next verified punch message).
class NominatingPeers {
 public:
  explicit NominatingPeers(std::size_t bound) : bound_(bound) {}
  void mark(std::string_view fingerprint);
  bool contains(std::string_view fingerprint) const;
  std::size_t size() const;

 private:
  struct State {
    std::map<std::string, std::uint64_t> marks;  // peer -> number of its last mark
    std::map<std::uint64_t, std::string> order;  // the same, oldest mark first
    std::uint64_t next = 0;
  };
  std::size_t bound_;
  Locked<State> state_;
};

// Peer -> (attempt id -> expiry, Unix ms).
using WindowTable = std::map<std::string, std::map<std::uint64_t, std::uint64_t>>;
using PeerSet = std::set<std::string>;
// A waiting receiver of incoming connections; admission only offers into it.
using IncomingRoute = BoundedQueue<ConnectionPtr>;
using RouteTable = std::map<std::string, IncomingRoute>;

// Admits a peer's incoming connections until released or expired.
class AdmissionWindow {
 public:
  AdmissionWindow(std::string peer, std::uint64_t attempt, std::shared_ptr<Locked<WindowTable>> windows,
                  std::shared_ptr<Locked<PeerSet>> admitted, std::function<std::uint64_t()> clock);
  AdmissionWindow(AdmissionWindow&& o) noexcept = default;
  AdmissionWindow& operator=(AdmissionWindow&& o) noexcept;
  ~AdmissionWindow() { release(); }
  void release();

 private:
  std::string peer_;
  std::uint64_t attempt_ = 0;
  std::shared_ptr<Locked<WindowTable>> windows_;
  std::shared_ptr<Locked<PeerSet>> admitted_;
  std::function<std::uint64_t()> clock_;
};

// Tasks that die with their owner; none starts once it is released. A
// bounded task set that can be moved.
class TaskOwner {
 public:
  explicit TaskOwner(Executor ex) : tasks_(std::make_shared<BoundedTaskSet>(std::move(ex))) {}
  TaskOwner(TaskOwner&&) noexcept = default;
  TaskOwner& operator=(TaskOwner&& o) noexcept;
  ~TaskOwner() { release(); }
  // False (the task never starts) once released.
  bool spawn(Task<void> task);
  // Under the owner's lock: fails with `closed_text` once released and with
  // `full_text` while `limit` of its tasks are still running; otherwise
  // `start` runs and the handle it gives is kept (and aborted on release).
  Result<void> adopt(std::size_t limit, std::string_view closed_text, std::string_view full_text,
                     const std::function<Result<TaskHandle<void>>()>& start);
  void release();

 private:
  std::shared_ptr<BoundedTaskSet> tasks_;
};

// Closes its connection with 6 "connection owner cancelled" when released.
class ConnectionOwner {
 public:
  explicit ConnectionOwner(ConnectionPtr conn) : conn_(std::move(conn)) {}
  ConnectionOwner(ConnectionOwner&&) noexcept = default;
  ConnectionOwner& operator=(ConnectionOwner&& o) noexcept;
  ~ConnectionOwner() { release(); }
  const ConnectionPtr& connection() const { return conn_; }
  void release();

 private:
  ConnectionPtr conn_;
};

// One signalling link with a running dispatcher, keyed by its link number.
struct LinkEntry {
  std::shared_ptr<signaling::SignalingLink> link;
  TaskHandle<void> dispatcher;
  // The receiving side of the link's request queue, until a listener takes it.
  std::optional<punch_session::PunchRequestQueue> requests;
  bool v2_enabled = false;
};
using LinkTable = std::map<std::uint64_t, LinkEntry>;

// Held by a link's dispatcher: when it goes, the link's punch sessions go,
// then its table entry (request queue closed, dispatcher handle let go
// without an abort, since the dispatcher is the one ending).
class LinkRegistration {
 public:
  LinkRegistration(std::weak_ptr<Locked<LinkTable>> links, std::shared_ptr<punch_session::PunchSessionTable> sessions,
                   std::uint64_t link_id)
      : links_(std::move(links)), sessions_(std::move(sessions)), link_id_(link_id) {}
  LinkRegistration(LinkRegistration&& o) noexcept
      : links_(std::move(o.links_)), sessions_(std::move(o.sessions_)), link_id_(o.link_id_) {}
  LinkRegistration& operator=(LinkRegistration&& o) noexcept;
  ~LinkRegistration() { release(); }
  std::uint64_t link_id() const { return link_id_; }
  void release();

 private:
  std::weak_ptr<Locked<LinkTable>> links_;
  std::shared_ptr<punch_session::PunchSessionTable> sessions_;
  std::uint64_t link_id_ = 0;
};

// Withdraws a confirmed mapping unless a newer confirmation replaced it.
using MappingConfirmation = port_mapping::MappingConfirmationGuard;

// What the accept loop and every admission task share with the node.
struct AdmissionShared {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::string own_fingerprint;
  std::shared_ptr<Locked<RouteTable>> incoming_routes;
  std::shared_ptr<Locked<std::shared_ptr<server::FileServiceContext>>> file_service;
  std::shared_ptr<Locked<PeerSet>> admitted_peers;
  std::shared_ptr<Locked<WindowTable>> admission_windows;
  std::shared_ptr<NominatingPeers> nominating_peers;
  std::shared_ptr<puncher::NominationTicketTable> nomination_tickets;
  NodeLimits limits;
  NodeTiming timing;
  std::function<std::uint64_t()> unix_clock;
};

// Drops the peer's expired attempts (and `attempt` when given) under the
// windows lock; a peer left without any leaves the admitted set, whose lock
// is taken inside the windows lock (the one order used).
void expire_admission(Locked<WindowTable>& windows, Locked<PeerSet>& admitted, const std::string& peer,
                      std::optional<std::uint64_t> attempt, std::uint64_t now_ms);

// Takes connection attempts until the endpoint closes, with at most
// `limits.admissions` in their handshake or nomination at once (surplus
// attempts are refused at the QUIC level). A connection the file service
// serves leaves its admission place for a place of its own: a peer over its
// share of those, or a node with all of them taken, sees its connection
// closed with 4. At its end every admission, served connections included,
// is aborted.
Task<void> accept_loop(AdmissionShared shared);
// Called with the peer's fingerprint and the serving of its connection when
// the connection is about to be served: starts the serving, or refuses it
// with an error whose text is the close reason.
using ServePlace = std::function<Result<void>(const std::string& peer, Task<void> serving)>;
// The admission of one attempt, to its end; without a place, serving
// included.
Task<void> admit_incoming(quic::Incoming attempt, AdmissionShared shared, ServePlace take_place = {});

// Who owns the node. The program that built it holds it, and so does
// everything that works through it for a while: the signalling listener for
// as long as it runs, and each punch task the listener starts (the tasks
// live in the listener's task set, so they end with it). The node's own
// tasks, its dispatchers and its served connections hold only the parts they
// use, never the node. The node is therefore released, and its endpoint
// closed, when the last of these lets go: a program that wants it gone stops
// its listener first (ending the listener aborts the punch tasks) and then
// drops its own pointer. Dropping the pointer alone, with a listener still
// running, leaves the node alive until that listener ends.
class PeerNode {
 public:
  ~PeerNode();  // closes the endpoint with 6 "node owner dropped", aborts what the node owns
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  const transport::NodeIdentity& identity() const { return identity_; }
  const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<demux::DemuxSocket>& demux() const { return demux_; }
  Executor executor() const { return ex_; }

  std::uint64_t set_stun_servers(std::vector<SocketAddr> servers);
  // The replacement list once set, else the list given at construction.
  std::vector<SocketAddr> stun_servers() const;
  // The list a gathering probes: the replacement list once set (even empty),
  // else the construction list when it has entries, else none (the caller
  // falls back to the server file).
  std::optional<std::vector<SocketAddr>> chosen_stun_servers() const;
  void set_prediction_servers(std::vector<SocketAddr> servers);
  std::vector<SocketAddr> prediction_servers() const;
  void set_mapping_confirm_servers(std::vector<SocketAddr> servers);
  std::vector<SocketAddr> mapping_confirm_servers() const;
  void set_server_details(proto::Response::ServerInfo info);

  std::uint64_t reset_network_caches();
  std::uint64_t current_network_epoch() const;
  const std::shared_ptr<port_mapping::NetworkEpoch>& network_epoch() const { return network_epoch_; }
  Result<std::uint16_t> demux_local_port() const;

  // The confirmed public address while its epoch is current and its lease runs.
  std::optional<SocketAddr> confirmed_mapping() const;
  const std::shared_ptr<port_mapping::ConfirmedMapping>& confirmed_mapping_slot() const { return confirmed_; }

  // Installs the shares and a new file-service context (fresh hub and upload
  // table); connections being served keep theirs. Starts the accept loop.
  void apply_share_config(std::vector<server::Share> shares, std::vector<std::string> read_only_aliases,
                          std::optional<std::filesystem::path> default_shared_dir);
  std::shared_ptr<server::FileServiceContext> file_service() const;

  AdmissionWindow open_admission_window(std::string_view peer);
  bool is_admitted(std::string_view peer) const;

  Result<void> spawn_owned_task(Task<void> task);
  // The same, handing back the task's handle (to abort it from elsewhere).
  Result<TaskHandle<void>> spawn_owned_task_handle(Task<void> task);
  void ensure_serving_task();

  const std::shared_ptr<NominatingPeers>& nominating_peers() const { return shared_.nominating_peers; }
  const std::shared_ptr<puncher::NominationTicketTable>& nomination_tickets() const {
    return shared_.nomination_tickets;
  }
  const std::shared_ptr<Locked<RouteTable>>& incoming_routes() const { return shared_.incoming_routes; }
  const std::shared_ptr<punch_session::PunchSessionTable>& punch_sessions() const { return punch_sessions_; }
  // One entry per link with a dispatcher; the signalling listener bounds it.
  const std::shared_ptr<Locked<LinkTable>>& signaling_links() const { return signaling_links_; }
  const std::shared_ptr<std::atomic<bool>>& legacy_enabled() const { return legacy_enabled_; }
  using AddressCache = std::map<std::string, std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>>;
  Locked<AddressCache>& peer_address_cache() { return peer_address_cache_; }

  std::uint64_t unix_now() const { return options_.unix_clock(); }
  bool loopback_only() const { return options_.loopback_only; }
  // The same clock for tasks that must not hold the node.
  const std::function<std::uint64_t()>& unix_clock() const { return options_.unix_clock; }

  // The slot of the port-mapping lease task; start and stop serialise on its
  // asynchronous lock, which they hold across their waits.
  struct MappingTask {
    TaskHandle<void> task;
    port_mapping::MappingStopSender stop;
  };
  struct MappingTaskSlot {
    AsyncMutex lock;
    Locked<std::optional<MappingTask>> running;
  };
  MappingTaskSlot& mapping_task() { return mapping_task_; }

 private:
  friend Result<std::shared_ptr<PeerNode>> build_node_endpoint(Executor, transport::NodeIdentity,
                                                               std::vector<SocketAddr>, NodeOptions);
  explicit PeerNode(Executor ex) : ex_(ex), owned_tasks_(ex) {}

  Executor ex_;
  NodeOptions options_;
  transport::NodeIdentity identity_;
  std::vector<SocketAddr> initial_stun_servers_;
  std::shared_ptr<demux::DemuxSocket> demux_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  AdmissionShared shared_;
  std::shared_ptr<server::ServerDetails> server_details_;
  std::shared_ptr<punch_session::PunchSessionTable> punch_sessions_ =
      std::make_shared<punch_session::PunchSessionTable>();
  std::shared_ptr<Locked<LinkTable>> signaling_links_ = std::make_shared<Locked<LinkTable>>();
  std::shared_ptr<std::atomic<bool>> legacy_enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<port_mapping::NetworkEpoch> network_epoch_ = std::make_shared<port_mapping::NetworkEpoch>();
  std::shared_ptr<port_mapping::ConfirmedMapping> confirmed_ = std::make_shared<port_mapping::ConfirmedMapping>();
  BoundedTaskSet owned_tasks_;
  Locked<std::optional<std::vector<SocketAddr>>> stun_servers_;
  Locked<std::vector<SocketAddr>> prediction_servers_;
  Locked<std::optional<std::filesystem::path>> default_shared_dir_;
  Locked<std::vector<server::Share>> shares_;
  Locked<std::vector<std::string>> read_only_aliases_;
  Locked<std::shared_ptr<server::SignalHub>> signaling_hub_;
  Locked<std::shared_ptr<server::UploadSessions>> upload_sessions_;
  std::shared_ptr<server::UploadTempRecord> upload_temps_;
  Locked<AddressCache> peer_address_cache_;
  Locked<std::vector<SocketAddr>> mapping_confirm_servers_;
  Locked<std::optional<TaskHandle<void>>> serving_task_;
  MappingTaskSlot mapping_task_;
};

// Binds the node's socket on [::]:0, builds its endpoint (server settings
// from the identity, client settings presenting it) and empty tables with
// epoch 1. Starts no task.
Result<std::shared_ptr<PeerNode>> build_node_endpoint(Executor ex, transport::NodeIdentity identity,
                                                      std::vector<SocketAddr> stun_servers, NodeOptions options = {});

}  // namespace linkrill::node
