// The daemon's socket, its connections and the frames on them.
#include "platform/service_manager/daemon_state.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "net/common/json.hpp"

namespace linkrill::service_manager::detail {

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
  if (lock_owner_ == id) lock_owner_ = 0;
  std::vector<std::string> touched;
  for (auto& [h, handle] : c.handles) {
    auto s = services_.find(handle.service);
    if (s != services_.end()) touched.push_back(handle.service);
  }
  for (auto& [name, s] : services_) {
    std::erase(s.start_waiters, id);
    // The one with the service stays until answered; the queued ones go.
    for (auto& p : s.controls)
      if (p.client == id) p.client = 0;
    std::erase_if(s.controls, [](const PendingControl& p) { return p.client == 0 && !p.sent; });
    if (s.conn == id) {
      s.conn = 0;
      end_all_controls(s, code::kServiceRequestTimeout);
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

}  // namespace linkrill::service_manager::detail
