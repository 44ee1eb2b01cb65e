#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/service_manager/wire.hpp"

namespace linkrill::service_manager {

using wire::json;

namespace {

// The one service this process runs, as the dispatcher set it up. The
// handler is called on the dispatcher's thread, reports come from any
// thread, so writes to the socket go through one lock.
struct Dispatcher {
  std::mutex mutex;
  int fd = -1;
  std::string name;
  ControlHandler handler;
  bool registered = false;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

ScResult<void> send_locked(const json& message) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (d.fd < 0) return sc_fail(code::kFailedServiceControllerConnect);
  return wire::send_frame(d.fd, message);
}

}  // namespace

ScResult<void> connect_service_ctrl_dispatcher(std::string_view name) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.fd >= 0) return d.name == name ? ScResult<void>{} : sc_fail(code::kFailedServiceControllerConnect);
  }
  // The manager knows us by the socket it handed over when it started us;
  // it is not passed on to anything this process starts.
  const char* handed = std::getenv(wire::kServiceFdVariable);
  if (handed == nullptr || std::strcmp(handed, std::to_string(wire::kServiceFd).c_str()) != 0 ||
      ::fcntl(wire::kServiceFd, F_SETFD, FD_CLOEXEC) != 0)
    return sc_fail(code::kFailedServiceControllerConnect);
  const int fd = wire::kServiceFd;
  auto hello = wire::send_frame(fd, json{{"op", wire::kOpDispatch}, {"name", name}});
  auto reply = hello ? wire::recv_frame(fd, std::chrono::seconds(30)) : ScResult<json>(std::unexpected(hello.error()));
  if (!reply || reply->value("error", 1u) != code::kSuccess) {
    ::close(fd);
    return sc_fail(code::kFailedServiceControllerConnect);
  }
  std::lock_guard lock(d.mutex);
  d.fd = fd;
  d.name = std::string(name);
  return {};
}

ScResult<void> start_service_ctrl_dispatcher(std::string_view name, ServiceMain main) {
  Dispatcher& d = dispatcher();
  if (auto connected = connect_service_ctrl_dispatcher(name); !connected) return connected;
  int fd;
  {
    std::lock_guard lock(d.mutex);
    fd = d.fd;
  }

  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  std::thread service_thread([main = std::move(main), n = std::string(name), ended] {
    main({n});
    std::lock_guard lock(ended->mutex);
    ended->done = true;
    ended->cv.notify_all();
  });
  auto handler_now = [&] {
    std::lock_guard lock(d.mutex);
    return d.handler;
  };
  bool lost = false;
  for (;;) {
    auto message = wire::recv_frame(fd, std::chrono::hours(24));
    if (!message) {
      if (message.error().code == code::kServiceRequestTimeout) continue;
      lost = true;  // the manager went away
      break;
    }
    std::string op = message->value("op", "");
    if (op == wire::kOpStopped) break;
    if (op != wire::kOpControl) continue;
    uint32_t c = message->value("code", 0u);
    ControlHandler handler = handler_now();
    uint32_t result = handler ? handler(c) : code::kInvalidServiceControl;
    (void)send_locked(json{{"op", wire::kOpControlResult}, {"id", message->value("id", 0u)}, {"code", result}});
  }
  if (lost) {
    // Told to stop as the manager would have told it; a main that has not
    // registered its handler yet gets the stop once it has.
    const auto deadline = std::chrono::steady_clock::now() + kOrphanedStopWait;
    bool told = false;
    std::unique_lock lock(ended->mutex);
    while (!ended->done) {
      if (!told) {
        if (ControlHandler handler = handler_now()) {
          lock.unlock();
          (void)handler(control::kStop);
          lock.lock();
          told = true;
          continue;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      // A service that does not end stays no longer than this.
      if (now >= deadline) std::_Exit(1);
      ended->cv.wait_until(lock, told ? deadline : std::min(deadline, now + std::chrono::milliseconds(20)));
    }
  }
  service_thread.join();
  std::lock_guard lock(d.mutex);
  ::close(d.fd);
  d.fd = -1;
  d.handler = nullptr;
  d.registered = false;
  return {};
}

ScResult<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandler handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (d.fd < 0) return sc_fail(code::kFailedServiceControllerConnect);
  if (name != d.name) return sc_fail(code::kServiceDoesNotExist);
  d.handler = std::move(handler);
  d.registered = true;
  return StatusHandle{1};
}

ScResult<void> set_service_status(StatusHandle handle, const ServiceStatus& status) {
  {
    std::lock_guard lock(dispatcher().mutex);
    if (handle.id != 1 || !dispatcher().registered) return sc_fail(code::kInvalidHandle);
  }
  auto st = static_cast<uint32_t>(status.state);
  if (st < 1 || st > 7) return sc_fail(code::kInvalidData);
  json message = wire::status_to_json(status);
  message["op"] = wire::kOpStatus;
  return send_locked(message);
}

}  // namespace linkrill::service_manager
