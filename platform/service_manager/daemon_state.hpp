// The daemon's state and its one class, shared by the files that implement
// it: registry.cpp (the state file and the records in it),
// daemon_connections.cpp (the socket, its connections and their frames),
// daemon_requests.cpp (what clients and services ask) and daemon.cpp (the
// services' processes, the timers and the poll loop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/service_manager/daemon.hpp"
#include "platform/service_manager/security.hpp"
#include "platform/service_manager/wire.hpp"

namespace linkrill::service_manager::detail {

using wire::json;
using Clock = std::chrono::steady_clock;
using platform::Fd;

// Bounds on the connections of ordinary users, in all and for each user;
// root and the services' own connections are not counted.
constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kMaxConnectionsPerUser = 16;
constexpr std::size_t kMaxHandlesPerConnection = 64;
// Controls waiting for one service, from ordinary users in all and from each
// of them; root's are never refused.
constexpr std::size_t kMaxQueuedControls = 32;
constexpr std::size_t kMaxQueuedControlsPerUser = 4;
constexpr std::size_t kMaxServices = 256;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxFailureActions = 8;
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr int64_t kMaxDelayMs = 24LL * 3600 * 1000;

// Records of the state file and of requests.
bool valid_name(std::string_view name);
std::optional<uint32_t> get_u32(const json& j, const char* key);
std::optional<int64_t> get_ms(const json& j, const char* key);
std::optional<std::string> get_text(const json& j, const char* key);
ScResult<ServiceConfig> config_from_json(const json& j);
ScResult<FailureActions> failure_actions_from_json(const json& j);
json failure_actions_to_json(const FailureActions& fa);

struct Handle {
  std::string service;
  uint32_t rights = 0;
  uint64_t serial = 0;  // of the service it was opened on
};

struct Conn {
  Fd fd;
  uid_t uid = static_cast<uid_t>(-1);
  // The child this end of a socket pair was handed to at spawn, and its
  // service; nothing else may take a service's side.
  pid_t spawned_pid = 0;
  std::string spawned_for;
  Clock::time_point last_active = Clock::now();
  std::string in, out;
  bool connected = false;  // a manager connection was made on it
  uint32_t manager_rights = 0;
  std::map<uint32_t, Handle> handles;
  uint32_t next_handle = 1;
  std::string service;  // set on a service's own connection
  bool waiting = false;  // a reply is owed later; read nothing meanwhile
  bool closing = false;  // close once the output is flushed
};

// A control waiting for its service: queued, then sent (the first of the
// queue only), then answered by the service's handler.
struct PendingControl {
  uint64_t client;  // 0 once the caller is gone
  uid_t uid;
  uint32_t code;
  Clock::time_point deadline;  // from its arrival
  bool sent = false;
  uint32_t id = 0;  // the service's id for it, once sent
  // Root's stop is never refused for a state on the way: it waits for a
  // start to reach RUNNING and for a stop under way to reach STOPPED.
  bool roots_stop = false;
};

struct Service {
  ServiceConfig config;
  FailureActions failure_actions;
  Security security = default_security();
  bool marked_for_delete = false;
  // What runs now.
  ServiceStatus status;
  pid_t pid = 0;
  uint64_t conn = 0;  // the service's own connection, 0 when none
  bool contacted = false;
  bool reported_stopped = false;
  bool timed_out = false;
  Clock::time_point contact_deadline;
  std::vector<uint64_t> start_waiters;
  // In arrival order; only the first is ever with the service.
  std::deque<PendingControl> controls;
  uint32_t next_control = 1;
  // Failure restarts.
  uint32_t failures = 0;
  std::optional<Clock::time_point> last_failure;
  std::optional<Clock::time_point> restart_at;
  // Tells this registration from a later one of the same name: a handle
  // to a deleted service never reaches its successor.
  uint64_t serial = 0;
};

class Daemon {
 public:
  explicit Daemon(const DaemonOptions& o) : options_(o) {}
  Result<void> run();

 private:
  Result<void> prepare_state_folder();
  Result<void> load_state();
  uint32_t save_state();
  uint32_t write_state_file(const std::filesystem::path& file, const std::string& text);
  // The processes started, beside the state file, so that a later manager
  // can end those that outlived this one.
  std::filesystem::path children_file() const;
  void save_children();
  void end_leftovers();
  Result<void> listen();
  void accept_one();
  void read_from(uint64_t id);
  void flush(uint64_t id);
  void send(uint64_t id, const json& message);
  void reply(uint64_t id, uint32_t error, json extra = json::object());
  void close_conn(uint64_t id);
  void handle_message(uint64_t id, const std::string& payload);
  void handle_client(uint64_t id, Conn& c, const std::string& op, const json& m);
  void handle_service(uint64_t id, Conn& c, const std::string& op, const json& m);
  Service* service_for(Conn& c, const json& m, uint32_t need, uint32_t& error);
  uint32_t start(Service& s);
  std::size_t counted_connections(std::optional<uid_t> uid) const;
  bool idles(const Conn& c) const;
  void control(uint64_t id, Conn& c, Service& s, uint32_t code, uint32_t rights);
  void child_exited(pid_t pid);
  void finish_start(Service& s, uint32_t error);
  uint32_t control_refusal(const Service& s, uint32_t code) const;
  static bool on_the_way(const Service& s);
  bool locked_for(const Conn& c) const;
  void send_next_control(Service& s);
  void answer_control(uint64_t client, uint32_t error, const json& status);
  void deliver_answers();
  void end_control(Service& s, uint32_t error);
  void end_all_controls(Service& s, uint32_t error);
  void expire_controls(Service& s, Clock::time_point now);
  void maybe_remove(const std::string& name);
  void timers();
  std::optional<Clock::time_point> next_timer() const;
  json status_of(const Service& s) const;
  // SIGTERM or SIGINT: no new clients, root's stop to every service, and
  // the rest of the control time for them to end before kill_all.
  void begin_shutdown();
  void kill_all();

  DaemonOptions options_;
  Fd listener_;
  Fd signals_;
  std::map<uint64_t, Conn> conns_;
  uint64_t next_conn_ = 1;
  std::map<std::string, Service> services_;
  std::map<pid_t, std::string> children_;
  // Answers to controls, sent once a pass is done with the services.
  std::deque<std::pair<uint64_t, json>> answers_;
  // The connection holding the manager's lock (root's), 0 when none.
  uint64_t lock_owner_ = 0;
  uint64_t next_serial_ = 1;
  bool stop_ = false;
  std::optional<Clock::time_point> shutdown_deadline_;
};

}  // namespace linkrill::service_manager::detail
