/*
 * Turns rtnetlink notifications into increments of one process-wide counter. watch_network_changes
 * opens an address socket, a route socket and an eventfd and hands them to a Subscriptions object,
 * whose thread sleeps in poll and drains whichever socket has something queued. The counter is the
 * only state shared with readers and outlives the object, so the count stays after a release. The
 * destructor writes the eventfd to end the thread, and joins it before the descriptors close.
 */
#include "server/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/process.hpp"

namespace corbel_gui {

using linkrill::platform::Fd;

namespace {

std::atomic<uint64_t> g_changes{0};

void count_one() { g_changes.fetch_add(1, std::memory_order_relaxed); }

// A netlink route socket joined to `groups`, or the error number.
std::expected<Fd, int> subscribe(uint32_t groups) {
  // Non-blocking, because drain reads until recv reports that nothing is queued; a blocking socket
  // would hold the thread there and the eventfd would go unseen.
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return std::unexpected(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  return fd;
}

bool is_change(uint16_t type) {
  return type == RTM_NEWADDR || type == RTM_DELADDR || type == RTM_NEWROUTE || type == RTM_DELROUTE;
}

// Reads what is queued on `fd`, counting one change per notification; a
// lost batch (the socket's buffer overflowed) counts as one change too.
void drain(int fd) {
  alignas(nlmsghdr) char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        count_one();
        continue;
      }
      return;  // EAGAIN: nothing more queued
    }
    if (n == 0) return;
    int len = static_cast<int>(n);
    // One read can hold several messages. NLMSG_NEXT lowers `len` as it moves on, and NLMSG_OK
    // ends the walk when no whole message is left.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (is_change(h->nlmsg_type)) count_one();
    }
  }
}

class Subscriptions final : public NetworkWatch {
 public:
  Subscriptions(Fd addresses, Fd routes, Fd wake)
      : addresses_(std::move(addresses)), routes_(std::move(routes)), wake_(std::move(wake)) {
    // Started in the body, once the three descriptors are initialised, since run reads them at
    // once.
    thread_ = std::thread([this] { run(); });
  }
  ~Subscriptions() override {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    pollfd fds[3] = {{addresses_.get(), POLLIN, 0}, {routes_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      // A wake-up goes before pending notifications: what is still queued then is not counted.
      if (r < 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents != 0) drain(fds[i].fd);
      }
    }
  }

  Fd addresses_, routes_, wake_;
  std::thread thread_;
};

}  // namespace

uint64_t network_change_count() { return g_changes.load(std::memory_order_acquire); }

std::expected<std::unique_ptr<NetworkWatch>, std::string> watch_network_changes() {
  auto addresses = subscribe(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  if (!addresses) return std::unexpected("IP地址变化订阅失败：" + std::to_string(addresses.error()));
  auto routes = subscribe(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!routes) return std::unexpected("路由变化订阅失败：" + std::to_string(routes.error()));
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return std::unexpected("路由变化订阅失败：" + std::to_string(errno));
  return std::make_unique<Subscriptions>(std::move(*addresses), std::move(*routes), std::move(wake));
}

}  // namespace corbel_gui
