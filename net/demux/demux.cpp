// The demultiplexed socket itself: binding it and starting its two loops
// (demux_recv.cpp, demux_send.cpp), its description, its addresses and the
// record of the destinations it sent to.
#include "net/demux/demux.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <spdlog/fmt/fmt.h>

#include "net/demux/demux_shared.hpp"

namespace linkrill::demux {

using namespace detail;

namespace detail {

// Takes one injected failure, if any is pending.
int take_injected(std::atomic<int>& count, const std::atomic<int>& err) {
  // Returns an errno value, EIO if none was set, or 0 when nothing is pending. A failed exchange
  // reloads `left`, so two threads can't take the same pending failure and the count never drops
  // below zero.
  int left = count.load();
  while (left > 0) {
    if (count.compare_exchange_weak(left, left - 1)) return err.load() != 0 ? err.load() : EIO;
  }
  return 0;
}

// Polls until `poll` says it is done, sleeping on the Notify between tries. The waker owns a share
// of the Notify, so a copy stored by `poll` may safely be called after this task has ended. A wake
// that comes too early just costs one more poll.
Task<Result<void>> wait_with_notify(std::function<bool(const Waker&)> poll) {
  auto notify = std::make_shared<Notify>();
  Waker waker = [notify] { notify->notify_one(); };
  while (!poll(waker)) {
    LR_CO_TRY(co_await notify->wait());
  }
  co_return Result<void>{};
}

}  // namespace detail

namespace {

sockaddr_in6 to_sockaddr(const SocketAddr& addr) {
  sockaddr_in6 sa{};
  // Bounded by the endpoint's own size: an IPv4 endpoint is shorter than sockaddr_in6, and the
  // remainder stays zero.
  std::memcpy(&sa, addr.data(), std::min<std::size_t>(addr.size(), sizeof sa));
  return sa;
}

SocketAddr from_sockaddr(const sockaddr_in6& sa) {
  SocketAddr ep;
  // The copy brings the address family along, which turns the default IPv4 endpoint into an IPv6
  // one.
  std::memcpy(ep.data(), &sa, sizeof sa);
  return ep;
}

}  // namespace

SocketAddr to_mapped_v6(const SocketAddr& addr) {
  if (addr.address().is_v6()) return addr;
  auto v6 = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.address().to_v4());
  return SocketAddr(v6, addr.port());
}

bool looks_like_stun(std::span<const std::uint8_t> d) {
  // The top two bits of a STUN message are zero and bytes 4 to 7 hold its magic cookie 0x2112A442.
  // The size test comes first because d[7] is read; length field and attributes are not examined.
  return d.size() >= 8 && d[0] <= 0x3F && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42;
}

DemuxSocket::DemuxSocket(std::shared_ptr<Shared> shared, TaskHandle<void> recv_loop, TaskHandle<void> send_loop)
    : shared_(std::move(shared)), recv_loop_(std::move(recv_loop)), send_loop_(std::move(send_loop)) {}

DemuxSocket::~DemuxSocket() = default;  // the ScopedTasks abort both loops

std::string DemuxSocket::describe() const {
  auto local = local_addr();
  auto inbox = inbox_stats();
  // The values are gathered one after another while the loops may be running, so the text is not a
  // snapshot of a single moment.
  bool inbox_waker = shared_->inbox.with([](const Inbox& in) { return static_cast<bool>(in.waker); });
  bool send_waker = shared_->send_waker->with([](const detail::StoredWaker& w) { return static_cast<bool>(w.waker); });
  std::string local_text;
  if (local) {
    std::ostringstream os;
    os << *local;
    local_text = os.str();
  } else {
    local_text = local.error().message();
  }
  return fmt::format(
      "DemuxSocket {{ sock: UdpSocket {{ fd: {}, local: {} }}, inbox: Inbox {{ q: {}, dropped: {}, oversized: {}, "
      "waker: {} }}, stun_tx: Broadcast {{ receivers: {} }}, send_tx: Queue {{ len: {}, cap: {} }}, send_waker: {}, "
      "tasks: [recv_loop: {}, send_loop: {}], destinations: {}, errors: ErrorCounters {{ receive: {}, send: {} }} }}",
      shared_->recv_sock.native_handle(), local_text, inbox.queued, inbox.dropped, inbox.oversized,
      inbox_waker ? "Some" : "None", shared_->stun_tx.receiver_count(), shared_->send_tx.size(),
      shared_->send_tx.capacity(), send_waker ? "Some" : "None",
      recv_loop_.handle().is_finished() ? "finished" : "running",
      send_loop_.handle().is_finished() ? "finished" : "running", destination_count(),
      shared_->errors.receive.load(), shared_->errors.send.load());
}

// Asks the kernel, so a socket bound to port 0 reports the port it was actually given.
Result<SocketAddr> DemuxSocket::local_addr() const {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(shared_->recv_sock.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(Error::from_errno(errno));
  }
  return from_sockaddr(sa);
}

std::shared_ptr<const ProbeWatch> DemuxSocket::watch_probes(std::span<const SocketAddr> asked) {
  return std::make_shared<const ProbeWatch>(shared_->probes, asked);
}

// True when the address is new or was last used at least `destination_reuse` ago. Each call renews
// the time: with a reuse of 10 s, calls at 0, 8 and 16 s give true, false, false, and one at 26 s
// gives true again.
bool DemuxSocket::add_destination(const SocketAddr& addr) {
  // Mapped first, so an IPv4 address and its mapped form share one entry.
  SocketAddr v6 = to_mapped_v6(addr);
  const auto now = shared_->timing.clock->monotonic();
  const auto reuse = shared_->timing.destination_reuse;
  return shared_->destinations.with([&](auto& used) {
    if (auto it = used.find(v6); it != used.end()) {
      const bool lapsed = now - it->second >= reuse;
      it->second = now;
      return lapsed;
    }
    // When full, lapsed entries go first, and if none had lapsed the one used longest ago makes
    // room. An evicted address counts as new the next time.
    if (used.size() >= kMaxDestinations) {
      std::erase_if(used, [&](const auto& e) { return now - e.second >= reuse; });
      if (used.size() >= kMaxDestinations)
        used.erase(std::min_element(used.begin(), used.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    used.emplace(v6, now);
    return true;
  });
}

const ErrorCounters& DemuxSocket::errors() const { return shared_->errors; }

std::size_t DemuxSocket::destination_count() const {
  return shared_->destinations.with([](const auto& used) { return used.size(); });
}

DemuxTestHooks& DemuxSocket::test_hooks() { return shared_->hooks; }

Result<DemuxSocketPtr> bind_demux_socket(Executor executor, const SocketAddr& listen, DemuxTiming timing) {
  if (!listen.address().is_v6()) return fail(ErrorKind::InvalidInput, "listen 必须为 IPv6 地址（双栈），如 [::]:0");

  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return fail(Error::from_errno(errno));
  // For failures while `fd` is still a bare descriptor. The Error is built before the call, so
  // errno is read before close can change it.
  auto close_with = [fd](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  int off = 0;
  // Must be off before bind for the one socket to carry IPv4 as well, whatever the system default
  // is.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    int err = errno;
    return close_with(Error(kind_from_errno(err), std::string("关闭 IPV6_V6ONLY 失败: ") + std::strerror(err)));
  }
  sockaddr_in6 sa = to_sockaddr(listen);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return close_with(Error::from_errno(errno));
  // Coalesced receive is only an optimisation: the loop splits it again.
  enable_udp_gro(fd);
  forbid_udp_fragments(fd);
  enlarge_udp_buffers(fd);

  // A second descriptor for the same kernel socket, so that receiving and sending each get an asio
  // object of their own while sharing port and options.
  int send_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (send_fd < 0) return close_with(Error::from_errno(errno));

  auto shared = std::make_shared<DemuxSocket::Shared>(executor, timing);
  std::error_code ec;
  // On success recv_sock owns `fd` and closes it; on failure both descriptors are still closed by
  // hand.
  shared->recv_sock.assign(asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(send_fd);
    return close_with(Error::from_error_code(ec));
  }
  shared->send_sock.assign(asio::ip::udp::v6(), send_fd, ec);
  if (ec) {
    ::close(send_fd);
    return fail(Error::from_error_code(ec));  // fd is owned by recv_sock now
  }

  // Started last, when both sockets are in place. Each loop gets its own share of the state, and
  // the returned DemuxSocket holds the handles that stop them.
  auto recv = spawn(executor, recv_loop(shared));
  auto send = spawn(executor, send_loop(shared));
  return std::make_shared<DemuxSocket>(std::move(shared), std::move(recv), std::move(send));
}

}  // namespace linkrill::demux
