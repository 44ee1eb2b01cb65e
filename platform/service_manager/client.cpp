/*
 * Turns each service manager operation into one JSON request to the daemon and its reply into a
 * result or an error code. ScManager::connect opens the socket and announces the wanted rights;
 * the service handles and locks obtained from it share that one connection, which closes when its
 * last holder goes. A handle is the number the daemon gave, sent back with each later request.
 * Destructors tell the daemon to let go and drop the outcome.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/service_manager/daemon.hpp"
#include "platform/service_manager/wire.hpp"

namespace linkrill::service_manager {

using wire::json;

// One socket to the daemon; a manager handle and every service handle opened
// through it share it, and the daemon closes them all when it goes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The lock covers both sending and receiving, because replies are matched to requests by order
  // alone. A slow start on one handle therefore holds up every other user of this connection.
  ScResult<json> call(json request) {
    std::lock_guard lock(mutex_);
    if (broken_) return sc_fail(code::kRpcServerUnavailable);
    if (auto sent = wire::send_frame(fd_, request); !sent) return std::unexpected(sent.error());
    // Start and control wait for the service at most kMaxServiceWait, and
    // the daemon answers by then.
    auto reply = wire::recv_frame(fd_, kCallTimeout);
    if (!reply) {
      // A late answer must not be read as the next call's: the stream is
      // given up.
      if (reply.error().code == code::kServiceRequestTimeout) {
        ::shutdown(fd_, SHUT_RDWR);
        // From here on calls fail at once with kRpcServerUnavailable; the descriptor itself stays
        // open until the destructor. A kServiceRequestTimeout that the daemon reports inside a
        // reply does not come this way, and the connection stays usable.
        broken_ = true;
      }
      return reply;
    }
    auto it = reply->find("error");
    // Success must be stated too: a reply with no unsigned "error" counts as malformed.
    if (it == reply->end() || !it->is_number_unsigned()) return sc_fail(code::kInvalidData);
    if (auto c = it->get<uint32_t>(); c != code::kSuccess) return sc_fail(c);
    return reply;
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

namespace {

ScResult<uint32_t> handle_of(const ScResult<json>& reply) {
  if (!reply) return std::unexpected(reply.error());
  auto it = reply->find("handle");
  if (it == reply->end() || !it->is_number_unsigned()) return sc_fail(code::kInvalidData);
  return it->get<uint32_t>();
}

ScResult<void> done(const ScResult<json>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

ScResult<ScManager> ScManager::connect(uint32_t rights) {
  auto fd = wire::connect_socket();
  if (!fd) return std::unexpected(fd.error());
  // Owned before the first call, so a refused connect still closes the socket.
  auto conn = std::make_shared<Connection>(*fd);
  if (auto r = conn->call(json{{"op", wire::kOpConnect}, {"rights", rights}}); !r) return std::unexpected(r.error());
  return ScManager(std::move(conn));
}

ScResult<ServiceHandle> ScManager::open_service(std::string_view name, uint32_t rights) {
  auto id = handle_of(conn_->call(json{{"op", wire::kOpOpen}, {"name", name}, {"rights", rights}}));
  if (!id) return std::unexpected(id.error());
  // The handle takes its own share of the connection and so may outlive the ScManager.
  return ServiceHandle(conn_, *id);
}

ScResult<ServiceHandle> ScManager::create_service(const ServiceConfig& config, uint32_t rights) {
  auto id = handle_of(conn_->call(json{{"op", wire::kOpCreate}, {"config", wire::config_to_json(config)}, {"rights", rights}}));
  if (!id) return std::unexpected(id.error());
  return ServiceHandle(conn_, *id);
}

ScResult<ScLock> ScManager::lock_service_database() {
  if (auto r = conn_->call(json{{"op", wire::kOpLock}}); !r) return std::unexpected(r.error());
  return ScLock(conn_);
}

void ScLock::release() {
  // The request names no lock, only the connection it comes over. An empty conn_ means released or
  // moved from, which makes a second release do nothing.
  if (conn_) (void)conn_->call(json{{"op", wire::kOpUnlock}});
  conn_.reset();
}

ScLock& ScLock::operator=(ScLock&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

ScLock::~ScLock() { release(); }

// The number is copied, but the moved-from conn_ is null, so only the new owner sends the close.
ServiceHandle::ServiceHandle(ServiceHandle&& o) noexcept : conn_(std::move(o.conn_)), id_(o.id_) {}

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& o) noexcept {
  // Assigning a handle to itself would otherwise close it at the daemon.
  if (this != &o) {
    if (conn_) (void)conn_->call(json{{"op", wire::kOpClose}, {"handle", id_}});
    conn_ = std::move(o.conn_);
    id_ = o.id_;
  }
  return *this;
}

ServiceHandle::~ServiceHandle() {
  if (conn_) (void)conn_->call(json{{"op", wire::kOpClose}, {"handle", id_}});
}

ScResult<void> ServiceHandle::change_config(const ServiceConfig& config) {
  return done(conn_->call(json{{"op", wire::kOpChangeConfig}, {"handle", id_}, {"config", wire::config_to_json(config)}}));
}

ScResult<void> ServiceHandle::change_failure_actions(const FailureActions& fa) {
  // An explicit array, so that no actions are sent as [] and not as null. Order matters: the
  // daemon picks by failure count and repeats the last, so with two actions the third failure uses
  // min(3, 2) - 1 = index 1.
  json actions = json::array();
  for (const auto& a : fa.actions)
    actions.push_back(json{{"type", static_cast<uint32_t>(a.type)}, {"delay_ms", a.delay.count()}});
  return done(conn_->call(json{{"op", wire::kOpFailureActions},
                               {"handle", id_},
                               {"reset_period_ms", fa.reset_period.count()},
                               {"actions", actions}}));
}

ScResult<void> ServiceHandle::set_security(std::string_view sddl) {
  return done(conn_->call(json{{"op", wire::kOpSetSecurity}, {"handle", id_}, {"sddl", sddl}}));
}

ScResult<void> ServiceHandle::delete_service() {
  return done(conn_->call(json{{"op", wire::kOpDelete}, {"handle", id_}}));
}

ScResult<void> ServiceHandle::start() { return done(conn_->call(json{{"op", wire::kOpStart}, {"handle", id_}})); }

ScResult<ServiceStatus> ServiceHandle::control(uint32_t c) {
  auto r = conn_->call(json{{"op", wire::kOpControl}, {"handle", id_}, {"code", c}});
  // A refused control carries no status, so the error has to be returned before "status" is read.
  if (!r) return std::unexpected(r.error());
  return wire::status_from_json((*r)["status"]);
}

ScResult<ServiceStatus> ServiceHandle::query_status() {
  auto r = conn_->call(json{{"op", wire::kOpQuery}, {"handle", id_}});
  if (!r) return std::unexpected(r.error());
  return wire::status_from_json((*r)["status"]);
}

}  // namespace linkrill::service_manager
