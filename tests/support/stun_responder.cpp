/*
 * Runs a small UDP server on a background thread and builds the STUN responses it sends. Two
 * sockets are bound before the thread starts: one receives requests, the other is used only for
 * sending, so a reply can arrive from a different port. The thread turns each binding request into
 * a StunRequest, passes it to the current handler and sends back whatever replies that returns.
 * The handler is shared with callers under a mutex, while the stop flag and request count are
 * atomic.
 */
#include "tests/support/stun_responder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace linkrill::testing {

namespace {

Result<int> bound_socket(const SocketAddr& at, SocketAddr& actual) {
  int fd = ::socket(at.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno, "socket"));
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "bind"));
  }
  actual = at;
  socklen_t len = static_cast<socklen_t>(actual.capacity());
  ::getsockname(fd, actual.data(), &len);
  actual.resize(len);
  return fd;
}

}  // namespace

Result<std::unique_ptr<StunResponder>> StunResponder::start(const SocketAddr& bind, Handler handler) {
  std::unique_ptr<StunResponder> r(new StunResponder());
  LR_TRY_ASSIGN(r->fd_, bound_socket(bind, r->address_));
  // Port 0 lets the system pick a free port on the same address.
  SocketAddr other_bind(bind.address(), 0);
  LR_TRY_ASSIGN(r->other_fd_, bound_socket(other_bind, r->other_address_));
  r->handler_ = handler ? std::move(handler) : Handler(&StunResponder::answer_with_source);
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

StunResponder::~StunResponder() {
  // The thread must be joined before the sockets close, since run() still uses both descriptors.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

void StunResponder::set_handler(Handler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::uint8_t> StunResponder::binding_success(const TransactionId& id, const SocketAddr& mapped) {
  const bool v4 = mapped.address().is_v4();
  const std::uint16_t value_len = v4 ? 8 : 20;
  std::vector<std::uint8_t> out(stun::kHeaderSize + 4 + value_len, 0);
  out[0] = stun::kBindingSuccess >> 8;
  out[1] = stun::kBindingSuccess & 0xFF;
  // 12 for IPv4 or 24 for IPv6, so the high length byte out[2] stays zero.
  out[3] = static_cast<std::uint8_t>(4 + value_len);
  std::copy(stun::kMagicCookie.begin(), stun::kMagicCookie.end(), out.begin() + 4);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  std::uint8_t* a = out.data() + stun::kHeaderSize;
  a[1] = stun::kXorMappedAddress & 0xFF;
  a[3] = static_cast<std::uint8_t>(value_len);
  std::uint8_t* v = a + 4;
  v[1] = v4 ? 1 : 2;
  // 0x2112 is the top half of the magic cookie; port 3478 (0x0D96) becomes 0x2C84.
  const std::uint16_t port = mapped.port() ^ 0x2112;
  v[2] = port >> 8;
  v[3] = port & 0xFF;
  if (v4) {
    auto b = mapped.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) v[4 + i] = b[i] ^ stun::kMagicCookie[i];
  } else {
    auto b = mapped.address().to_v6().to_bytes();
    // The mask is the cookie followed by the transaction id, so byte 4 uses id[0] and byte 15 uses
    // id[11].
    for (int i = 0; i < 16; ++i) v[4 + i] = b[i] ^ (i < 4 ? stun::kMagicCookie[i] : id[i - 4]);
  }
  return out;
}

std::vector<StunReply> StunResponder::answer_with_source(const StunRequest& request) {
  return {StunReply{binding_success(request.id, request.from), false}};
}

void StunResponder::run() {
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle loop takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    SocketAddr from = address_;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &len);
    if (n < 0) continue;
    from.resize(len);
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;  // binding requests only
    StunRequest req;
    req.bytes.assign(buf.begin(), buf.begin() + n);
    std::copy(buf.begin() + 8, buf.begin() + 20, req.id.begin());
    req.from = from;
    // Counted before the handler runs, so requests left unanswered count too.
    req.index = requests_.fetch_add(1);
    Handler h;
    {
      // Copying under the lock lets the handler run unlocked, so it may call set_handler() itself
      // without deadlock.
      std::lock_guard<std::mutex> g(mutex_);
      h = handler_;
    }
    for (const auto& reply : h(req)) {
      int out = reply.from_other_port ? other_fd_ : fd_;
      ::sendto(out, reply.bytes.data(), reply.bytes.size(), 0, from.data(), static_cast<socklen_t>(from.size()));
    }
  }
}

}  // namespace linkrill::testing
