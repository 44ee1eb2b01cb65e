#include "platform/service_manager/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/service_manager/daemon_state.hpp"

namespace linkrill::service_manager {

namespace detail {

void Daemon::send_next_control(Service& s) {
  while (!s.controls.empty() && !s.controls.front().sent) {
    PendingControl& next = s.controls.front();
    if (next.roots_stop) {
      // Root's stop waits for the state on the way; once the service has
      // stopped, by whatever means, it has what it asked for.
      if (on_the_way(s)) break;
      if (s.status.state == ServiceState::Stopped) {
        uint64_t client = next.client;
        s.controls.pop_front();
        answer_control(client, code::kSuccess, status_of(s));
        continue;
      }
    }
    // What the service took before may have changed what it takes now (a
    // stop queued behind a stop finds it stopping).
    if (uint32_t refused = control_refusal(s, next.code); refused != code::kSuccess) {
      uint64_t client = next.client;
      s.controls.pop_front();
      answer_control(client, refused, json());
      continue;
    }
    next.sent = true;
    next.id = s.next_control++;
    send(s.conn, json{{"op", wire::kOpControl}, {"id", next.id}, {"code", next.code}});
  }
}

void Daemon::answer_control(uint64_t client, uint32_t error, const json& status) {
  if (client == 0) return;
  json message = error == code::kSuccess ? json{{"status", status}} : json::object();
  message["error"] = error;
  // Delivered once this pass is done with the services: sending may close a
  // connection, and that may remove a service.
  answers_.emplace_back(client, std::move(message));
}

void Daemon::deliver_answers() {
  while (!answers_.empty()) {
    auto [client, message] = std::move(answers_.front());
    answers_.pop_front();
    auto it = conns_.find(client);
    if (it == conns_.end()) continue;
    it->second.waiting = false;
    send(client, message);
    read_from(client);  // what it sent meanwhile is in its buffer
  }
}

void Daemon::end_control(Service& s, uint32_t error) {
  if (s.controls.empty()) return;
  uint64_t client = s.controls.front().client;
  s.controls.pop_front();
  answer_control(client, error, status_of(s));
  send_next_control(s);
}

void Daemon::end_all_controls(Service& s, uint32_t error) {
  auto pending = std::move(s.controls);
  s.controls.clear();
  const json status = status_of(s);
  for (const auto& p : pending) {
    const bool stopped = p.roots_stop && s.status.state == ServiceState::Stopped;
    answer_control(p.client, stopped ? code::kSuccess : error, status);
  }
}

void Daemon::expire_controls(Service& s, Clock::time_point now) {
  // Deadlines follow arrival, so the expired ones are at the front.
  std::vector<uint64_t> expired;
  while (!s.controls.empty() && s.controls.front().deadline <= now) {
    expired.push_back(s.controls.front().client);
    s.controls.pop_front();
  }
  for (uint64_t client : expired) answer_control(client, code::kServiceRequestTimeout, json());
  if (!expired.empty()) send_next_control(s);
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
  save_children();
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
  save_children();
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
    auto now = Clock::now();
    if (s.last_failure && now - *s.last_failure >= s.failure_actions.reset_period) s.failures = 0;
    ++s.failures;
    s.last_failure = now;
    const auto& actions = s.failure_actions.actions;
    if (!actions.empty() && !s.marked_for_delete) {
      const FailureAction& a = actions[std::min<std::size_t>(s.failures, actions.size()) - 1];
      if (a.type == FailureActionType::Restart) s.restart_at = now + a.delay;
    }
    end_all_controls(s, code::kProcessAborted);
  }
  send_next_control(s);
  maybe_remove(name);
}

void Daemon::maybe_remove(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) return;
  const Service& s = it->second;
  // Open handles do not keep it: a user holding one would otherwise keep
  // root from installing it again; theirs are stale from now on.
  if (s.marked_for_delete && s.pid == 0 &&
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
      send_next_control(s);
    }
    expire_controls(s, now);
    if (shutdown_deadline_) s.restart_at.reset();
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
    for (const auto& p : s.controls) consider(p.deadline);
    if (s.restart_at) consider(*s.restart_at);
  }
  if (shutdown_deadline_) consider(*shutdown_deadline_);
  return next;
}

void Daemon::begin_shutdown() {
  shutdown_deadline_ = Clock::now() + options_.control_timeout;
  // Nothing new starts: no client reaches us any more, and the services'
  // own connections are all that stay.
  listener_ = Fd();
  ::unlink(options_.socket.c_str());
  std::vector<uint64_t> clients;
  for (const auto& [id, c] : conns_)
    if (c.spawned_pid == 0) clients.push_back(id);
  for (uint64_t id : clients) close_conn(id);
  for (auto& [name, s] : services_) {
    if (s.pid == 0) continue;
    // One that never made contact, or cannot take a stop, has nothing to
    // finish that a stop would let it finish.
    const bool stoppable = s.contacted && s.conn != 0 &&
                           (on_the_way(s) || control_refusal(s, control::kStop) == code::kSuccess);
    if (!stoppable) {
      ::kill(-s.pid, SIGKILL);
      continue;
    }
    PendingControl stop{0, 0, control::kStop, *shutdown_deadline_};
    stop.roots_stop = true;
    s.controls.push_back(stop);
    send_next_control(s);
  }
}

void Daemon::kill_all() {
  for (const auto& [pid, name] : children_) ::kill(-pid, SIGKILL);
  for (const auto& [pid, name] : children_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
  save_children();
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
  // Only now: a manager still running on this socket keeps its services.
  end_leftovers();

  for (auto& [name, s] : services_) {
    if (s.config.start_type == kStartAuto) {
      if (uint32_t e = start(s); e != code::kSuccess)
        std::fprintf(stderr, "service manager: starting %s failed: %s\n", name.c_str(), ScError{e}.message().c_str());
    }
  }

  // A stop signal lets the services stop as root's stop would; a second
  // one, or the end of the control time, ends what is left at once.
  while (!stop_ && !(shutdown_deadline_ && (children_.empty() || Clock::now() >= *shutdown_deadline_))) {
    std::vector<pollfd> fds{{listener_ ? listener_.get() : -1, POLLIN, 0}, {signals_.get(), POLLIN, 0}};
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
          if (info.ssi_signo != SIGTERM && info.ssi_signo != SIGINT) continue;
          if (shutdown_deadline_) stop_ = true;
          else begin_shutdown();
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
      if (listener_ && (fds[0].revents & POLLIN)) accept_one();
    }
    timers();
    deliver_answers();
  }
  kill_all();
  if (!shutdown_deadline_) ::unlink(options_.socket.c_str());
  return {};
}

}  // namespace detail

Result<void> run_daemon(const DaemonOptions& options) {
  // A client gives up on its call after kCallTimeout; an answer the daemon
  // could give later would be read as the answer to its next call.
  if (options.contact_timeout > kMaxServiceWait || options.control_timeout > kMaxServiceWait)
    return fail(ErrorKind::InvalidInput, "等待服务的时限不能超过 " + std::to_string(kMaxServiceWait.count()) + " 毫秒");
  detail::Daemon d(options);
  return d.run();
}

}  // namespace linkrill::service_manager
