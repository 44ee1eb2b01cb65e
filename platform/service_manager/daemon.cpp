#include "platform/service_manager/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "net/common/json.hpp"
#include "net/transport/durable.hpp"
#include "platform/process.hpp"
#include "platform/service_manager/security.hpp"
#include "platform/service_manager/wire.hpp"

namespace linkrill::service_manager {

namespace fs = std::filesystem;
using wire::json;
using Clock = std::chrono::steady_clock;
using platform::Fd;

namespace {

// Bounds on the connections of ordinary users, in all and for each user;
// root and the services' own connections are not counted.
constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kMaxConnectionsPerUser = 16;
constexpr std::size_t kMaxHandlesPerConnection = 64;
constexpr std::size_t kMaxServices = 256;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxFailureActions = 8;
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr int64_t kMaxDelayMs = 24LL * 3600 * 1000;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint32_t> get_u32(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<int64_t> get_ms(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > kMaxDelayMs) return std::nullopt;
  return v;
}

std::optional<std::string> get_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.size() > kMaxText) return std::nullopt;
  return s;
}

ScResult<ServiceConfig> config_from_json(const json& j) {
  if (!j.is_object()) return sc_fail(code::kInvalidParameter);
  ServiceConfig c;
  auto name = get_text(j, "name");
  auto display = get_text(j, "display_name");
  auto type = get_u32(j, "type");
  auto start = get_u32(j, "start_type");
  auto errors = get_u32(j, "error_control");
  auto program = get_text(j, "program");
  auto args = j.find("args");
  if (!name || !display || !type || !start || !errors || !program || args == j.end() || !args->is_array())
    return sc_fail(code::kInvalidParameter);
  if (!valid_name(*name)) return sc_fail(code::kInvalidName);
  if (*type != kServiceOwnProcess || *start < kStartAuto || *start > kStartDisabled || *errors > 3 ||
      display->size() > 256 || program->empty() || (*program)[0] != '/' || program->find('\0') != std::string::npos ||
      args->size() > kMaxArgs)
    return sc_fail(code::kInvalidParameter);
  for (const auto& a : *args) {
    if (!a.is_string() || a.get_ref<const std::string&>().size() > kMaxText ||
        a.get_ref<const std::string&>().find('\0') != std::string::npos)
      return sc_fail(code::kInvalidParameter);
    c.args.push_back(a.get<std::string>());
  }
  c.name = *name;
  c.display_name = *display;
  c.service_type = *type;
  c.start_type = *start;
  c.error_control = *errors;
  c.program = *program;
  return c;
}

ScResult<FailureActions> failure_actions_from_json(const json& j) {
  FailureActions fa;
  auto reset = get_ms(j, "reset_period_ms");
  auto actions = j.find("actions");
  if (!reset || actions == j.end() || !actions->is_array() || actions->size() > kMaxFailureActions)
    return sc_fail(code::kInvalidParameter);
  fa.reset_period = std::chrono::milliseconds(*reset);
  for (const auto& a : *actions) {
    if (!a.is_object()) return sc_fail(code::kInvalidParameter);
    auto type = get_u32(a, "type");
    auto delay = get_ms(a, "delay_ms");
    // Reboots and commands are not something this manager does.
    if (!type || !delay || *type > 1) return sc_fail(code::kInvalidParameter);
    fa.actions.push_back({static_cast<FailureActionType>(*type), std::chrono::milliseconds(*delay)});
  }
  return fa;
}

json failure_actions_to_json(const FailureActions& fa) {
  json actions = json::array();
  for (const auto& a : fa.actions)
    actions.push_back(json{{"type", static_cast<uint32_t>(a.type)}, {"delay_ms", a.delay.count()}});
  return json{{"reset_period_ms", fa.reset_period.count()}, {"actions", actions}};
}

struct Handle {
  std::string service;
  uint32_t rights = 0;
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

struct PendingControl {
  uint64_t client;
  uint32_t id;
  Clock::time_point deadline;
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
  std::optional<PendingControl> control;
  uint32_t next_control = 1;
  // Failure restarts.
  uint32_t failures = 0;
  std::optional<Clock::time_point> last_failure;
  std::optional<Clock::time_point> restart_at;
  int open_handles = 0;
};

class Daemon {
 public:
  explicit Daemon(const DaemonOptions& o) : options_(o) {}
  Result<void> run();

 private:
  Result<void> load_state();
  uint32_t save_state();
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
  void end_control(Service& s, uint32_t error);
  void maybe_remove(const std::string& name);
  void timers();
  std::optional<Clock::time_point> next_timer() const;
  json status_of(const Service& s) const;
  void kill_all();

  DaemonOptions options_;
  Fd listener_;
  Fd signals_;
  std::map<uint64_t, Conn> conns_;
  uint64_t next_conn_ = 1;
  std::map<std::string, Service> services_;
  std::map<pid_t, std::string> children_;
  bool stop_ = false;
};

Result<void> Daemon::load_state() {
  std::error_code ec;
  if (!fs::exists(options_.state_file, ec)) return {};
  std::ifstream in(options_.state_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return fail(ErrorKind::Io, "读取服务状态文件失败: " + options_.state_file.string());
  LR_TRY_ASSIGN(json root, context(parse_strict_json(text.str()), "服务状态文件损坏"));
  auto list = root.find("services");
  if (!root.is_object() || list == root.end() || !list->is_array() || list->size() > kMaxServices)
    return fail(ErrorKind::InvalidData, "服务状态文件损坏: 缺少服务列表");
  for (const auto& entry : *list) {
    auto config = config_from_json(entry.value("config", json()));
    auto fa = failure_actions_from_json(entry.value("failure_actions", json()));
    auto sddl = get_text(entry, "security");
    auto security = sddl ? parse_security(*sddl) : ScResult<Security>(sc_fail(code::kInvalidParameter));
    if (!config || !fa || !security) return fail(ErrorKind::InvalidData, "服务状态文件损坏: 服务记录不合法");
    Service s;
    s.config = *config;
    s.failure_actions = *fa;
    s.security = *security;
    if (!services_.emplace(config->name, std::move(s)).second)
      return fail(ErrorKind::InvalidData, "服务状态文件损坏: 服务重复 " + config->name);
  }
  return {};
}

// The whole registry, written to a sibling and renamed over the file so that
// a crash leaves either the old or the new one. Services marked for delete
// are left out: they are gone when the manager next starts.
uint32_t Daemon::save_state() {
  json list = json::array();
  for (const auto& [name, s] : services_) {
    if (s.marked_for_delete) continue;
    list.push_back(json{{"config", wire::config_to_json(s.config)},
                        {"failure_actions", failure_actions_to_json(s.failure_actions)},
                        {"security", s.security.sddl}});
  }
  std::string text = json{{"services", list}}.dump(2) + "\n";
  fs::path tmp = options_.state_file;
  tmp += ".tmp";
  std::error_code ec;
  if (options_.state_file.has_parent_path()) fs::create_directories(options_.state_file.parent_path(), ec);
  ::unlink(tmp.c_str());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto written = transport::write_file_synced(tmp, bytes, transport::FileAccess::OwnerOnly);
  if (!written || ::rename(tmp.c_str(), options_.state_file.c_str()) != 0) {
    std::string why = written ? std::strerror(errno) : written.error().message();
    std::fprintf(stderr, "service manager: writing %s failed: %s\n", options_.state_file.c_str(), why.c_str());
    ::unlink(tmp.c_str());
    return code::kWriteFault;
  }
  transport::sync_folder(options_.state_file.has_parent_path() ? options_.state_file.parent_path() : fs::path("."));
  return code::kSuccess;
}

Result<void> Daemon::listen() {
  std::string path = options_.socket.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return fail(ErrorKind::InvalidInput, "套接字路径过长或为空: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::from_errno(errno, "创建套接字失败"));
  // A socket file left by an earlier manager is replaced; a live one is not.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return fail(ErrorKind::AddrInUse, "服务管理器已在运行: " + path);
    ::unlink(path.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::from_errno(errno, "绑定套接字失败: " + path));
  // Every local user may talk to the manager; what each may do is checked
  // per request from its peer credentials.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd.get(), 64) != 0) return fail(Error::from_errno(errno, "监听套接字失败"));
  listener_ = std::move(fd);
  return {};
}

void Daemon::accept_one() {
  Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  // Counted before this one joins: one user cannot crowd out the others,
  // and nobody can crowd out root.
  bool over = cred.uid != 0 && (counted_connections(std::nullopt) >= kMaxConnections ||
                                counted_connections(cred.uid) >= kMaxConnectionsPerUser);
  uint64_t id = next_conn_++;
  Conn& c = conns_[id];
  c.fd = std::move(fd);
  c.uid = cred.uid;
  if (over) {
    reply(id, code::kTooManyHandles);
    c.closing = true;
    flush(id);
  }
}

std::size_t Daemon::counted_connections(std::optional<uid_t> uid) const {
  std::size_t n = 0;
  for (const auto& [id, c] : conns_) {
    if (c.uid == 0 || c.spawned_pid != 0 || c.closing) continue;
    if (!uid || c.uid == *uid) ++n;
  }
  return n;
}

void Daemon::send(uint64_t id, const json& message) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // An answer after a long wait starts the idle time afresh.
  it->second.last_active = Clock::now();
  it->second.out += wire::encode(message);
  if (it->second.out.size() > kMaxOutput) {
    // A peer that never reads does not get to grow our memory.
    close_conn(id);
    return;
  }
  flush(id);
}

void Daemon::reply(uint64_t id, uint32_t error, json extra) {
  extra["error"] = error;
  send(id, extra);
}

void Daemon::flush(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_conn(id);
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  if (c.closing) close_conn(id);
}

void Daemon::close_conn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn c = std::move(it->second);
  conns_.erase(it);
  std::vector<std::string> touched;
  for (auto& [h, handle] : c.handles) {
    auto s = services_.find(handle.service);
    if (s != services_.end()) {
      --s->second.open_handles;
      touched.push_back(handle.service);
    }
  }
  for (auto& [name, s] : services_) {
    std::erase(s.start_waiters, id);
    if (s.control && s.control->client == id) s.control->client = 0;
    if (s.conn == id) {
      s.conn = 0;
      if (s.control) end_control(s, code::kServiceRequestTimeout);
      // A process that is still there ends soon and its exit decides the
      // rest; with none left, nothing can report for the service any more.
      if (s.pid == 0 && s.status.state != ServiceState::Stopped) {
        s.status = ServiceStatus{};
        s.status.win32_exit_code = code::kProcessAborted;
      }
      touched.push_back(name);
    }
  }
  for (const auto& name : touched) maybe_remove(name);
}

void Daemon::read_from(uint64_t id) {
  char buf[16384];
  for (;;) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.waiting || it->second.closing) return;
    Conn& c = it->second;
    std::string payload;
    wire::Take t = wire::take_frame(c.in, payload);
    if (t == wire::Take::TooLarge) {
      // The stream cannot be resynchronised after a length we refuse.
      c.in.clear();
      reply(id, code::kInvalidData);
      if (conns_.count(id)) {
        conns_[id].closing = true;
        flush(id);
      }
      return;
    }
    if (t == wire::Take::Frame) {
      handle_message(id, payload);
      continue;
    }
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_conn(id);
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    c.last_active = Clock::now();
  }
}

void Daemon::handle_message(uint64_t id, const std::string& payload) {
  Conn& c = conns_.at(id);
  auto parsed = parse_strict_json(payload);
  if (!parsed || !parsed->is_object()) return reply(id, code::kInvalidData);
  const json& m = *parsed;
  auto op = get_text(m, "op");
  if (!op) return reply(id, code::kInvalidFunction);
  if (!c.service.empty()) return handle_service(id, c, *op, m);
  if (*op == wire::kOpDispatch) {
    auto name = get_text(m, "name");
    auto s = name ? services_.find(*name) : services_.end();
    // Only the process this manager started for the service, on the socket
    // it was handed at spawn and before it has made contact, may take the
    // service's side. A peer's process id proves nothing: ids are reused.
    if (c.connected || c.spawned_pid == 0 || s == services_.end() || *name != c.spawned_for ||
        s->second.pid != c.spawned_pid || s->second.contacted)
      return reply(id, code::kFailedServiceControllerConnect);
    Service& sv = s->second;
    c.service = *name;
    sv.contacted = true;
    sv.conn = id;
    reply(id, code::kSuccess);
    finish_start(sv, code::kSuccess);
    return;
  }
  // A service's pair end carries its own side only.
  if (c.spawned_pid != 0) return reply(id, code::kInvalidFunction);
  handle_client(id, c, *op, m);
}

Service* Daemon::service_for(Conn& c, const json& m, uint32_t need, uint32_t& error) {
  auto h = get_u32(m, "handle");
  auto it = h ? c.handles.find(*h) : c.handles.end();
  if (it == c.handles.end()) {
    error = code::kInvalidHandle;
    return nullptr;
  }
  auto s = services_.find(it->second.service);
  if (s == services_.end()) {
    error = code::kInvalidHandle;
    return nullptr;
  }
  if ((it->second.rights & need) != need) {
    error = code::kAccessDenied;
    return nullptr;
  }
  return &s->second;
}

void Daemon::handle_client(uint64_t id, Conn& c, const std::string& op, const json& m) {
  if (op == wire::kOpConnect) {
    auto rights = get_u32(m, "rights");
    if (!rights || c.connected) return reply(id, code::kInvalidParameter);
    constexpr uint32_t kUserManagerRights = access::kManagerConnect | access::kManagerEnumerate | 0x10;
    if (c.uid != 0 && (*rights & ~kUserManagerRights) != 0) return reply(id, code::kAccessDenied);
    c.connected = true;
    c.manager_rights = *rights | access::kManagerConnect;
    return reply(id, code::kSuccess);
  }
  if (!c.connected) return reply(id, code::kInvalidHandle);

  auto new_handle = [&](Service& s, uint32_t rights) {
    if (c.handles.size() >= kMaxHandlesPerConnection) return reply(id, code::kTooManyHandles);
    uint32_t h = c.next_handle++;
    c.handles[h] = Handle{s.config.name, rights};
    ++s.open_handles;
    reply(id, code::kSuccess, json{{"handle", h}});
  };

  if (op == wire::kOpOpen) {
    auto name = get_text(m, "name");
    auto rights = get_u32(m, "rights");
    if (!name || !rights) return reply(id, code::kInvalidParameter);
    if (!valid_name(*name)) return reply(id, code::kInvalidName);
    auto s = services_.find(*name);
    if (s == services_.end()) return reply(id, code::kServiceDoesNotExist);
    if ((granted_rights(s->second.security, c.uid) & *rights) != *rights) return reply(id, code::kAccessDenied);
    return new_handle(s->second, *rights);
  }
  if (op == wire::kOpCreate) {
    if ((c.manager_rights & access::kManagerCreateService) == 0) return reply(id, code::kAccessDenied);
    auto rights = get_u32(m, "rights");
    auto config = config_from_json(m.value("config", json()));
    if (!rights) return reply(id, code::kInvalidParameter);
    if (!config) return reply(id, config.error().code);
    auto existing = services_.find(config->name);
    if (existing != services_.end())
      return reply(id, existing->second.marked_for_delete ? code::kServiceMarkedForDelete : code::kServiceExists);
    if (services_.size() >= kMaxServices) return reply(id, code::kTooManyHandles);
    Service& s = services_[config->name];
    s.config = *config;
    if (uint32_t e = save_state(); e != code::kSuccess) {
      services_.erase(config->name);
      return reply(id, e);
    }
    return new_handle(s, *rights);
  }
  if (op == wire::kOpClose) {
    auto h = get_u32(m, "handle");
    auto it = h ? c.handles.find(*h) : c.handles.end();
    if (it == c.handles.end()) return reply(id, code::kInvalidHandle);
    std::string name = it->second.service;
    c.handles.erase(it);
    if (auto s = services_.find(name); s != services_.end()) --s->second.open_handles;
    reply(id, code::kSuccess);
    maybe_remove(name);
    return;
  }

  uint32_t error = 0;
  if (op == wire::kOpChangeConfig) {
    Service* s = service_for(c, m, access::kChangeConfig, error);
    if (!s) return reply(id, error);
    if (s->marked_for_delete) return reply(id, code::kServiceMarkedForDelete);
    auto config = config_from_json(m.value("config", json()));
    if (!config) return reply(id, config.error().code);
    config->name = s->config.name;  // a service keeps its name
    s->config = *config;
    return reply(id, save_state());
  }
  if (op == wire::kOpFailureActions) {
    Service* s = service_for(c, m, access::kChangeConfig, error);
    if (!s) return reply(id, error);
    auto fa = failure_actions_from_json(m);
    if (!fa) return reply(id, fa.error().code);
    bool restarts = false;
    for (const auto& a : fa->actions) restarts = restarts || a.type == FailureActionType::Restart;
    if (restarts && (c.handles.at(*get_u32(m, "handle")).rights & access::kStart) == 0)
      return reply(id, code::kAccessDenied);
    s->failure_actions = *fa;
    return reply(id, save_state());
  }
  if (op == wire::kOpSetSecurity) {
    Service* s = service_for(c, m, access::kWriteDac, error);
    if (!s) return reply(id, error);
    auto sddl = get_text(m, "sddl");
    if (!sddl) return reply(id, code::kInvalidParameter);
    auto sec = parse_security(*sddl);
    if (!sec) return reply(id, sec.error().code);
    s->security = *sec;
    return reply(id, save_state());
  }
  if (op == wire::kOpDelete) {
    Service* s = service_for(c, m, access::kDelete, error);
    if (!s) return reply(id, error);
    if (s->marked_for_delete) return reply(id, code::kServiceMarkedForDelete);
    s->marked_for_delete = true;
    s->restart_at.reset();
    return reply(id, save_state());
  }
  if (op == wire::kOpStart) {
    Service* s = service_for(c, m, access::kStart, error);
    if (!s) return reply(id, error);
    if (s->marked_for_delete) return reply(id, code::kServiceMarkedForDelete);
    if (s->config.start_type == kStartDisabled) return reply(id, code::kServiceDisabled);
    if (s->status.state != ServiceState::Stopped) return reply(id, code::kServiceAlreadyRunning);
    if (uint32_t e = start(*s); e != code::kSuccess) return reply(id, e);
    // Answered when the process contacts the manager, ends, or times out.
    c.waiting = true;
    s->start_waiters.push_back(id);
    return;
  }
  if (op == wire::kOpControl) {
    auto cc = get_u32(m, "code");
    if (!cc) return reply(id, code::kInvalidParameter);
    uint32_t need;
    if (*cc == control::kStop) need = access::kStop;
    else if (*cc == control::kInterrogate) need = access::kInterrogate;
    else if (*cc == control::kPause || *cc == control::kContinue) need = access::kPauseContinue;
    else if (*cc == control::kShutdown) need = access::kStop;
    else if (*cc >= 128 && *cc <= 255) need = access::kUserDefinedControl;
    else return reply(id, code::kInvalidParameter);
    Service* s = service_for(c, m, need, error);
    if (!s) return reply(id, error);
    // Shutdown is the system's own notice, not something a user sends.
    if (*cc == control::kShutdown && c.uid != 0) return reply(id, code::kAccessDenied);
    return control(id, c, *s, *cc, need);
  }
  if (op == wire::kOpQuery) {
    Service* s = service_for(c, m, access::kQueryStatus, error);
    if (!s) return reply(id, error);
    return reply(id, code::kSuccess, json{{"status", status_of(*s)}});
  }
  reply(id, code::kInvalidFunction);
}

void Daemon::control(uint64_t id, Conn& c, Service& s, uint32_t cc, uint32_t) {
  switch (s.status.state) {
    case ServiceState::Stopped: return reply(id, code::kServiceNotActive);
    case ServiceState::StartPending:
    case ServiceState::StopPending:
    case ServiceState::ContinuePending:
    case ServiceState::PausePending: return reply(id, code::kServiceCannotAcceptControl);
    default: break;
  }
  uint32_t accepted = s.status.controls_accepted;
  bool ok = true;
  if (cc == control::kStop) ok = accepted & kAcceptStop;
  if (cc == control::kShutdown) ok = accepted & kAcceptShutdown;
  if (cc == control::kPause || cc == control::kContinue) ok = accepted & kAcceptPauseContinue;
  if (!ok) return reply(id, code::kInvalidServiceControl);
  if (s.control || s.conn == 0) return reply(id, code::kServiceCannotAcceptControl);
  uint32_t cid = s.next_control++;
  s.control = PendingControl{id, cid, Clock::now() + options_.control_timeout};
  c.waiting = true;
  send(s.conn, json{{"op", wire::kOpControl}, {"id", cid}, {"code", cc}});
}

void Daemon::handle_service(uint64_t id, Conn& c, const std::string& op, const json& m) {
  auto it = services_.find(c.service);
  // Whatever comes after the process ended is not the service's word.
  if (it == services_.end() || it->second.conn != id || it->second.pid == 0 || it->second.pid != c.spawned_pid) return;
  Service& s = it->second;
  if (op == wire::kOpStatus) {
    auto state = get_u32(m, "state");
    if (!state || *state < 1 || *state > 7) return;
    s.status.state = static_cast<ServiceState>(*state);
    s.status.controls_accepted = get_u32(m, "accepted").value_or(0);
    s.status.win32_exit_code = get_u32(m, "exit").value_or(0);
    s.status.service_specific_exit_code = get_u32(m, "specific_exit").value_or(0);
    s.status.check_point = get_u32(m, "check_point").value_or(0);
    s.status.wait_hint = get_u32(m, "wait_hint").value_or(0);
    if (s.status.state == ServiceState::Stopped) {
      s.reported_stopped = true;
      send(id, json{{"op", wire::kOpStopped}});
      maybe_remove(s.config.name);
    }
    return;
  }
  if (op == wire::kOpControlResult) {
    auto cid = get_u32(m, "id");
    auto result = get_u32(m, "code");
    if (!cid || !result || !s.control || s.control->id != *cid) return;
    // A handler that does not know a control says so with 120; callers see
    // that as a control the service does not take.
    end_control(s, *result == code::kCallNotImplemented ? code::kInvalidServiceControl : *result);
    return;
  }
}

void Daemon::end_control(Service& s, uint32_t error) {
  if (!s.control) return;
  uint64_t client = s.control->client;
  s.control.reset();
  auto it = conns_.find(client);
  if (it == conns_.end()) return;
  it->second.waiting = false;
  if (error == code::kSuccess) reply(client, error, json{{"status", status_of(s)}});
  else reply(client, error);
  read_from(client);
}

void Daemon::finish_start(Service& s, uint32_t error) {
  auto waiters = std::move(s.start_waiters);
  s.start_waiters.clear();
  for (uint64_t w : waiters) {
    auto it = conns_.find(w);
    if (it == conns_.end()) continue;
    it->second.waiting = false;
    reply(w, error);
    read_from(w);
  }
}

uint32_t Daemon::start(Service& s) {
  // The child proves it is the child by the end of this pair it inherits.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return code::kTooManyHandles;
  Fd ours(pair[0]), theirs(pair[1]);
  // Out of the way of the descriptors the child gets, whatever we started with.
  if (theirs.get() <= wire::kServiceFd) theirs = Fd(::fcntl(pair[1], F_DUPFD_CLOEXEC, wire::kServiceFd + 1));
  if (!theirs || ::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) return code::kTooManyHandles;
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               std::string(kSocketVariable) + "=" + options_.socket.string(),
                               std::string(wire::kServiceFdVariable) + "=" + std::to_string(wire::kServiceFd)};
  for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
  std::vector<std::string> argv{s.config.program.string()};
  argv.insert(argv.end(), s.config.args.begin(), s.config.args.end());
  auto ptrs = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& t : v) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  auto argp = ptrs(argv);
  auto envp = ptrs(env);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), wire::kServiceFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, wire::kServiceFd + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc == ENOENT ? code::kFileNotFound : rc == EACCES ? code::kAccessDenied : code::kProcessAborted;

  children_[pid] = s.config.name;
  uint64_t id = next_conn_++;
  Conn& c = conns_[id];
  c.fd = std::move(ours);
  c.uid = 0;
  c.spawned_pid = pid;
  c.spawned_for = s.config.name;
  s.pid = pid;
  s.contacted = false;
  s.reported_stopped = false;
  s.timed_out = false;
  s.restart_at.reset();
  s.contact_deadline = Clock::now() + options_.contact_timeout;
  s.status = ServiceStatus{};
  s.status.state = ServiceState::StartPending;
  s.status.wait_hint = static_cast<uint32_t>(options_.contact_timeout.count());
  return code::kSuccess;
}

void Daemon::child_exited(pid_t pid) {
  auto child = children_.find(pid);
  if (child == children_.end()) return;
  std::string name = child->second;
  children_.erase(child);
  auto it = services_.find(name);
  if (it == services_.end() || it->second.pid != pid) return;
  Service& s = it->second;
  s.pid = 0;
  // The pair end of a child that never made contact has no use any more.
  std::vector<uint64_t> unused;
  for (const auto& [id, c] : conns_)
    if (c.spawned_pid == pid && c.service.empty()) unused.push_back(id);
  for (uint64_t id : unused) close_conn(id);
  if (s.timed_out) {
    s.timed_out = false;
  } else if (!s.contacted) {
    s.status = ServiceStatus{};
    s.status.win32_exit_code = code::kProcessAborted;
    finish_start(s, code::kProcessAborted);
  } else if (!s.reported_stopped) {
    // Ended without saying so: a crash, which the failure actions answer.
    s.status = ServiceStatus{};
    s.status.win32_exit_code = code::kProcessAborted;
    if (s.control) end_control(s, code::kProcessAborted);
    auto now = Clock::now();
    if (s.last_failure && now - *s.last_failure >= s.failure_actions.reset_period) s.failures = 0;
    ++s.failures;
    s.last_failure = now;
    const auto& actions = s.failure_actions.actions;
    if (!actions.empty() && !s.marked_for_delete) {
      const FailureAction& a = actions[std::min<std::size_t>(s.failures, actions.size()) - 1];
      if (a.type == FailureActionType::Restart) s.restart_at = now + a.delay;
    }
  }
  maybe_remove(name);
}

void Daemon::maybe_remove(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) return;
  const Service& s = it->second;
  if (s.marked_for_delete && s.open_handles <= 0 && s.pid == 0 &&
      (s.status.state == ServiceState::Stopped || s.reported_stopped) && s.conn == 0)
    services_.erase(it);
}

json Daemon::status_of(const Service& s) const {
  ServiceStatus st = s.status;
  st.process_id = st.state == ServiceState::Stopped ? 0 : static_cast<uint32_t>(s.pid);
  return wire::status_to_json(st);
}

bool Daemon::idles(const Conn& c) const {
  return c.uid != 0 && c.spawned_pid == 0 && !c.waiting && !c.closing;
}

void Daemon::timers() {
  auto now = Clock::now();
  std::vector<uint64_t> idle;
  for (const auto& [id, c] : conns_)
    if (idles(c) && now - c.last_active >= options_.idle_timeout) idle.push_back(id);
  for (uint64_t id : idle) close_conn(id);
  for (auto& [name, s] : services_) {
    if (s.pid != 0 && !s.contacted && !s.timed_out && now >= s.contact_deadline) {
      ::kill(-s.pid, SIGKILL);
      s.timed_out = true;
      s.status = ServiceStatus{};
      s.status.win32_exit_code = code::kServiceRequestTimeout;
      finish_start(s, code::kServiceRequestTimeout);
    }
    if (s.control && now >= s.control->deadline) end_control(s, code::kServiceRequestTimeout);
    if (s.restart_at && now >= *s.restart_at) {
      s.restart_at.reset();
      if (s.status.state == ServiceState::Stopped && s.pid == 0 && !s.marked_for_delete) {
        if (uint32_t e = start(s); e != code::kSuccess)
          std::fprintf(stderr, "service manager: restarting %s failed: %s\n", name.c_str(),
                       ScError{e}.message().c_str());
      }
    }
  }
}

std::optional<Clock::time_point> Daemon::next_timer() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, c] : conns_)
    if (idles(c)) consider(c.last_active + options_.idle_timeout);
  for (const auto& [name, s] : services_) {
    if (s.pid != 0 && !s.contacted && !s.timed_out) consider(s.contact_deadline);
    if (s.control) consider(s.control->deadline);
    if (s.restart_at) consider(*s.restart_at);
  }
  return next;
}

void Daemon::kill_all() {
  for (const auto& [pid, name] : children_) ::kill(-pid, SIGKILL);
  for (const auto& [pid, name] : children_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

Result<void> Daemon::run() {
  LR_TRY(load_state());
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return fail(Error::from_errno(errno, "屏蔽信号失败"));
  ::signal(SIGPIPE, SIG_IGN);
  signals_ = Fd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) return fail(Error::from_errno(errno, "创建信号描述符失败"));
  LR_TRY(listen());

  for (auto& [name, s] : services_) {
    if (s.config.start_type == kStartAuto) {
      if (uint32_t e = start(s); e != code::kSuccess)
        std::fprintf(stderr, "service manager: starting %s failed: %s\n", name.c_str(), ScError{e}.message().c_str());
    }
  }

  while (!stop_) {
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    std::vector<uint64_t> ids;
    for (const auto& [id, c] : conns_) {
      short events = 0;
      if (!c.waiting && !c.closing) events |= POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.fd.get(), events, 0});
      ids.push_back(id);
    }
    int timeout = -1;
    if (auto next = next_timer()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) return fail(Error::from_errno(errno, "轮询失败"));
    if (r > 0) {
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
          if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop_ = true;
        }
        for (;;) {
          int st = 0;
          pid_t pid = ::waitpid(-1, &st, WNOHANG);
          if (pid <= 0) break;
          child_exited(pid);
        }
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        short ev = fds[i + 2].revents;
        if (ev & POLLOUT) flush(ids[i]);
        auto c = conns_.find(ids[i]);
        if (c == conns_.end()) continue;
        // A peer that hung up while it waits for an answer is gone for good.
        if ((ev & (POLLHUP | POLLERR)) && (c->second.waiting || c->second.closing)) close_conn(ids[i]);
        else if (ev & (POLLIN | POLLHUP | POLLERR)) read_from(ids[i]);
      }
      if (fds[0].revents & POLLIN) accept_one();
    }
    timers();
  }
  kill_all();
  ::unlink(options_.socket.c_str());
  return {};
}

}  // namespace

Result<void> run_daemon(const DaemonOptions& options) {
  // A client gives up on its call after kCallTimeout; an answer the daemon
  // could give later would be read as the answer to its next call.
  if (options.contact_timeout > kMaxServiceWait || options.control_timeout > kMaxServiceWait)
    return fail(ErrorKind::InvalidInput, "等待服务的时限不能超过 " + std::to_string(kMaxServiceWait.count()) + " 毫秒");
  Daemon d(options);
  return d.run();
}

}  // namespace linkrill::service_manager
