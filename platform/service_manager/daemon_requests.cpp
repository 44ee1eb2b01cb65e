// What clients and services ask of the daemon.
#include "platform/service_manager/daemon_state.hpp"

#include "net/common/json.hpp"

namespace linkrill::service_manager::detail {

// Carries out what clients ask and takes in what services report, one parsed message at a time
// from handle_message. A client must connect first, then open or create a service to get a handle;
// later requests on that service go through service_for, which checks the handle, then the
// registration behind it, then the rights it was opened with. Most requests are answered on the
// spot, but a start or a control leaves the caller waiting. Status reports and control results
// from the service's own connection then update the shared Service record and move its queue of
// controls along.
Service* Daemon::service_for(Conn& c, const json& m, uint32_t need, uint32_t& error) {
  auto h = get_u32(m, "handle");
  auto it = h ? c.handles.find(*h) : c.handles.end();
  if (it == c.handles.end()) {
    error = code::kInvalidHandle;
    return nullptr;
  }
  // The handle keeps a name and a serial, not a pointer, so the service is looked up afresh each
  // time. A handle with serial 3 is invalid once the name belongs to registration 7, whatever
  // rights it holds.
  auto s = services_.find(it->second.service);
  if (s == services_.end() || s->second.serial != it->second.serial) {
    error = code::kInvalidHandle;
    return nullptr;
  }
  if ((it->second.rights & need) != need) {
    error = code::kAccessDenied;
    return nullptr;
  }
  return &s->second;
}

// Each branch either replies or sets waiting. A reply can close the connection when sending fails
// or its output grows too large, which destroys c, so c must not be touched after one.
void Daemon::handle_client(uint64_t id, Conn& c, const std::string& op, const json& m) {
  if (op == wire::kOpConnect) {
    auto rights = get_u32(m, "rights");
    if (!rights || c.connected) return reply(id, code::kInvalidParameter);
    constexpr uint32_t kUserManagerRights = access::kManagerConnect | access::kManagerEnumerate | 0x10;
    // One bit outside the mask refuses the whole request; the rights are not trimmed to what the
    // user may have.
    if (c.uid != 0 && (*rights & ~kUserManagerRights) != 0) return reply(id, code::kAccessDenied);
    c.connected = true;
    c.manager_rights = *rights | access::kManagerConnect;
    return reply(id, code::kSuccess);
  }
  if (!c.connected) return reply(id, code::kInvalidHandle);

  // Numbers count up from 1, so closing a handle does not hand its number to the next open. The
  // limit is on handles open at once: closing one makes room again.
  auto new_handle = [&](Service& s, uint32_t rights) {
    if (c.handles.size() >= kMaxHandlesPerConnection) return reply(id, code::kTooManyHandles);
    uint32_t h = c.next_handle++;
    c.handles[h] = Handle{s.config.name, rights, s.serial};
    reply(id, code::kSuccess, json{{"handle", h}});
  };

  if (op == wire::kOpOpen) {
    auto name = get_text(m, "name");
    auto rights = get_u32(m, "rights");
    if (!name || !rights) return reply(id, code::kInvalidParameter);
    if (!valid_name(*name)) return reply(id, code::kInvalidName);
    auto s = services_.find(*name);
    if (s == services_.end()) return reply(id, code::kServiceDoesNotExist);
    // All the requested rights must be granted, or none are. They are then fixed in the handle,
    // and service_for looks only there, so a later change of the security affects new opens, not
    // handles already held.
    if ((granted_rights(s->second.security, c.uid) & *rights) != *rights) return reply(id, code::kAccessDenied);
    return new_handle(s->second, *rights);
  }
  if (op == wire::kOpCreate) {
    if ((c.manager_rights & access::kManagerCreateService) == 0) return reply(id, code::kAccessDenied);
    auto rights = get_u32(m, "rights");
    auto config = config_from_json(m.value("config", json()));
    if (!rights) return reply(id, code::kInvalidParameter);
    if (!config) return reply(id, config.error().code);
    // A service marked for deletion still holds its name until it is removed, and the caller is
    // told which of the two cases it met.
    auto existing = services_.find(config->name);
    if (existing != services_.end())
      return reply(id, existing->second.marked_for_delete ? code::kServiceMarkedForDelete : code::kServiceExists);
    if (services_.size() >= kMaxServices) return reply(id, code::kTooManyHandles);
    Service& s = services_[config->name];
    s.config = *config;
    // The serial has to be set before new_handle copies it into the handle.
    s.serial = next_serial_++;
    // If the state file cannot be written the new entry is taken out again, so a create that
    // reports this failure leaves no service behind in memory.
    if (uint32_t e = save_state(); e != code::kSuccess) {
      services_.erase(config->name);
      return reply(id, e);
    }
    return new_handle(s, *rights);
  }
  if (op == wire::kOpLock) {
    if ((c.manager_rights & access::kManagerLock) == 0 || c.uid != 0) return reply(id, code::kAccessDenied);
    // The owner may lock again and succeeds, but nothing is counted: one unlock releases it.
    // Closing the owning connection releases it too.
    if (lock_owner_ != 0 && lock_owner_ != id) return reply(id, code::kServiceDatabaseLocked);
    lock_owner_ = id;
    return reply(id, code::kSuccess);
  }
  if (op == wire::kOpUnlock) {
    // Connection ids start at 1, so when nobody holds the lock the owner is 0 and this refuses
    // every caller.
    if (lock_owner_ != id) return reply(id, code::kInvalidServiceLock);
    lock_owner_ = 0;
    return reply(id, code::kSuccess);
  }
  if (op == wire::kOpClose) {
    auto h = get_u32(m, "handle");
    auto it = h ? c.handles.find(*h) : c.handles.end();
    if (it == c.handles.end()) return reply(id, code::kInvalidHandle);
    // The name is copied because the erase destroys the handle that holds it, and it is still
    // needed after the reply.
    std::string name = it->second.service;
    c.handles.erase(it);
    reply(id, code::kSuccess);
    maybe_remove(name);
    return;
  }

  // The requests below that name a service set error through service_for, which writes it only
  // when it returns null.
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
    // A restart action makes the manager start the service later on the caller's behalf, so the
    // handle needs the start right as well as the right to change the configuration. The at()
    // finds its entry because service_for has just accepted the same handle.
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
    // A failure restart already scheduled is dropped, so that it does not bring back a service
    // that is to go.
    s->restart_at.reset();
    reply(id, save_state());
    // A stopped service goes at once.
    maybe_remove(std::string(s->config.name));
    return;
  }
  if (op == wire::kOpStart) {
    Service* s = service_for(c, m, access::kStart, error);
    if (!s) return reply(id, error);
    if (s->marked_for_delete) return reply(id, code::kServiceMarkedForDelete);
    if (locked_for(c)) return reply(id, code::kServiceDatabaseLocked);
    if (s->config.start_type == kStartDisabled) return reply(id, code::kServiceDisabled);
    // Any state but Stopped counts as running here, the pending ones included.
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
    // The right depends on the control, so it is settled before the handle is checked. Codes from
    // 128 to 255 belong to the service itself; 127 or 256 matches no branch and is refused.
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
    // Asking is harmless; changing is not, while root maintains services.
    if (*cc != control::kInterrogate && locked_for(c)) return reply(id, code::kServiceDatabaseLocked);
    return control(id, c, *s, *cc, need);
  }
  if (op == wire::kOpQuery) {
    Service* s = service_for(c, m, access::kQueryStatus, error);
    if (!s) return reply(id, error);
    return reply(id, code::kSuccess, json{{"status", status_of(*s)}});
  }
  reply(id, code::kInvalidFunction);
}

// The lock holds back ordinary users only; root passes even when another connection of root's owns
// it.
bool Daemon::locked_for(const Conn& c) const { return lock_owner_ != 0 && c.uid != 0; }

// Pausing and continuing are left out: in those states root's stop goes through control_refusal
// like any other control and is refused.
bool Daemon::on_the_way(const Service& s) {
  return s.status.state == ServiceState::StartPending || s.status.state == ServiceState::StopPending;
}

// The state is judged first, then the accepted mask, then the connection. A running service that
// accepts only stop refuses a pause with kInvalidServiceControl. Interrogate and the user-defined
// codes have no mask bit and so pass that step.
uint32_t Daemon::control_refusal(const Service& s, uint32_t cc) const {
  switch (s.status.state) {
    case ServiceState::Stopped: return code::kServiceNotActive;
    case ServiceState::StartPending:
    case ServiceState::StopPending:
    case ServiceState::ContinuePending:
    case ServiceState::PausePending: return code::kServiceCannotAcceptControl;
    default: break;
  }
  uint32_t accepted = s.status.controls_accepted;
  bool ok = true;
  if (cc == control::kStop) ok = accepted & kAcceptStop;
  if (cc == control::kShutdown) ok = accepted & kAcceptShutdown;
  if (cc == control::kPause || cc == control::kContinue) ok = accepted & kAcceptPauseContinue;
  if (!ok) return code::kInvalidServiceControl;
  if (s.conn == 0) return code::kServiceCannotAcceptControl;
  return code::kSuccess;
}

void Daemon::control(uint64_t id, Conn& c, Service& s, uint32_t cc, uint32_t) {
  const bool roots_stop = c.uid == 0 && cc == control::kStop;
  if (!(roots_stop && on_the_way(s))) {
    if (uint32_t refused = control_refusal(s, cc); refused != code::kSuccess) return reply(id, refused);
  }
  // Controls wait their turn, each at most the control time-out from its
  // arrival; users who fill the queue cannot keep root's out of it.
  if (c.uid != 0) {
    // The control now with the service is still in the queue and counts as well. A user with 4
    // entries there is refused a fifth even if the queue holds nothing else.
    std::size_t users = 0, theirs = 0;
    for (const auto& p : s.controls) {
      if (p.uid == 0) continue;
      ++users;
      if (p.uid == c.uid) ++theirs;
    }
    if (users >= kMaxQueuedControls || theirs >= kMaxQueuedControlsPerUser)
      return reply(id, code::kServiceCannotAcceptControl);
  }
  PendingControl pending{id, c.uid, cc, Clock::now() + options_.control_timeout};
  pending.roots_stop = roots_stop;
  s.controls.push_back(pending);
  // While this is set read_from takes no further frame from the connection, so one connection has
  // at most one start or control outstanding.
  c.waiting = true;
  send_next_control(s);
}

// Messages that do not fit are dropped without an answer. The sender must be the service's current
// connection and its process must still be recorded as running.
void Daemon::handle_service(uint64_t id, Conn& c, const std::string& op, const json& m) {
  auto it = services_.find(c.service);
  // Whatever comes after the process ended is not the service's word.
  if (it == services_.end() || it->second.conn != id || it->second.pid == 0 || it->second.pid != c.spawned_pid) return;
  Service& s = it->second;
  if (op == wire::kOpStatus) {
    auto state = get_u32(m, "state");
    // The range check comes before the cast, so that no number outside 1 to 7 becomes a
    // ServiceState.
    if (!state || *state < 1 || *state > 7) return;
    s.status.state = static_cast<ServiceState>(*state);
    // A report replaces the whole status: a field left out becomes 0 rather than keeping its old
    // value. A service that reports running without "accepted" therefore takes no stop, pause or
    // shutdown until it reports again.
    s.status.controls_accepted = get_u32(m, "accepted").value_or(0);
    s.status.win32_exit_code = get_u32(m, "exit").value_or(0);
    s.status.service_specific_exit_code = get_u32(m, "specific_exit").value_or(0);
    s.status.check_point = get_u32(m, "check_point").value_or(0);
    s.status.wait_hint = get_u32(m, "wait_hint").value_or(0);
    // A stop of root's waiting for this state takes its turn now.
    send_next_control(s);
    if (s.status.state == ServiceState::Stopped) {
      // This marks an orderly end, as against a process that simply exits and may be restarted by
      // its failure actions.
      s.reported_stopped = true;
      send(id, json{{"op", wire::kOpStopped}});
      maybe_remove(s.config.name);
    }
    return;
  }
  if (op == wire::kOpControlResult) {
    auto cid = get_u32(m, "id");
    auto result = get_u32(m, "code");
    // Only the control at the front, already sent and with the same id, can be answered. A late
    // result for id 5 is dropped when id 6 is in front, so it cannot pass for the answer to the
    // next caller.
    if (!cid || !result || s.controls.empty() || !s.controls.front().sent || s.controls.front().id != *cid) return;
    // A handler that does not know a control says so with 120; callers see
    // that as a control the service does not take.
    end_control(s, *result == code::kCallNotImplemented ? code::kInvalidServiceControl : *result);
    return;
  }
}

}  // namespace linkrill::service_manager::detail
