#include "server/keep_awake.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <system_error>

namespace corbel_gui {

namespace {

std::unexpected<std::string> failed(int negative_errno, const sd_bus_error* error = nullptr) {
  int err = -negative_errno;
  std::string text = error != nullptr && sd_bus_error_is_set(error) && error->message != nullptr
                         ? std::string(error->message)
                         : std::error_code(err, std::generic_category()).message();
  return std::unexpected("电源请求失败（未启用线程级回退）: " + text + " (os error " + std::to_string(err) + ")");
}

}  // namespace

std::expected<KeepAwake, std::string> keep_awake_request(std::string_view reason) {
  sd_bus* bus = nullptr;
  // The system bus as DBUS_SYSTEM_BUS_ADDRESS names it, else the default socket.
  if (int r = sd_bus_open_system(&bus); r < 0) return failed(r);
  struct BusCloser {
    sd_bus* bus;
    ~BusCloser() { sd_bus_flush_close_unref(bus); }
  } closer{bus};

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string why(reason);
  // "idle" blocks automatic sleep after inactivity, but not a sleep the user
  // asks for: what a system-required power request does.
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "Inhibit", &error, &reply, "ssss", "idle", "VANTREL 文件服务器", why.c_str(), "block");
  if (r < 0) {
    auto f = failed(r, &error);
    sd_bus_error_free(&error);
    return f;
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the message; ours is a duplicate.
  int own = r < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int dup_errno = errno;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0) return failed(r);
  if (own < 0) return failed(-dup_errno);
  return KeepAwake(linkrill::platform::Fd(own));
}

}  // namespace corbel_gui
