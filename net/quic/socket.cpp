// A UDP socket of the endpoint's own, driven without waiting: datagrams are
// read and written in batches directly and readiness is awaited through the
// reactor.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "net/demux/udp_batch.hpp"
#include "net/quic/quic.hpp"

namespace linkrill::quic {

namespace {

// Receive slots per call: each takes one datagram, or one coalesced run.
constexpr std::size_t kRecvSlots = 16;

class UdpSocket final : public DatagramSocket, public std::enable_shared_from_this<UdpSocket> {
 public:
  explicit UdpSocket(asio::ip::udp::socket sock)
      : sock_(std::move(sock)), receiver_(kRecvSlots), run_(sock_.local_endpoint().protocol().family()) {}
  ~UdpSocket() override {
    std::error_code ec;
    sock_.close(ec);
  }

  std::size_t try_recv_many(std::vector<Datagram>& out, std::size_t max, const Waker& waker) override {
    views_.clear();  // the views handed out last time end here
    for (;;) {
      int n = receiver_.receive(sock_.native_handle(), views_, max);
      if (n >= 0) break;
      if (n == -EAGAIN || n == -EWOULDBLOCK) {
        arm(asio::socket_base::wait_read, read_armed_, waker);
        return 0;
      }
      // ICMP errors and the like: the socket goes on.
    }
    // A coalesced read may bring more than `max`: all are handed over.
    for (auto& v : views_) out.push_back(Datagram{v.data, v.from});
    return views_.size();
  }

  Result<std::size_t> try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                    const SocketAddr& to) override {
    out_.clear();
    for (auto d : datagrams) out_.push_back(demux::OutView{d, &to});
    run_.start(out_, gso_.load(std::memory_order_relaxed));
    int fatal = 0;
    // Other failures lose the datagram; QUIC recovers it.
    bool all = run_.resume(
        sock_.native_handle(), gso_,
        [&fatal](int err, std::size_t) {
          if (err == EBADF) fatal = err;
        },
        [this](const demux::OutView& d) {
          std::lock_guard lk(too_large_mu_);
          if (too_large_) too_large_(*d.to, d.data.size());
        });
    if (fatal) return fail(Error::from_errno(fatal, "UDP send"));
    return all ? datagrams.size() : run_.pending_from();
  }

  bool poll_writable(const Waker& waker) override {
    arm(asio::socket_base::wait_write, write_armed_, waker);
    return false;
  }

  void on_too_large(TooLarge handler) override {
    std::lock_guard lk(too_large_mu_);
    too_large_ = std::move(handler);
  }

  Result<SocketAddr> local_addr() const override {
    std::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    if (ec) return fail(Error::from_error_code(ec, "local address"));
    return ep;
  }

 private:
  void arm(asio::socket_base::wait_type type, std::atomic<bool>& armed, const Waker& waker) {
    if (armed.exchange(true)) return;  // one wait of each kind at a time
    auto flag = read_armed_ptr(armed);
    sock_.async_wait(type, [w = weak_from_this(), flag, waker](const std::error_code& ec) {
      auto self = w.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      (self.get()->*flag) = false;
      waker();
    });
  }

  using Flag = std::atomic<bool> UdpSocket::*;
  Flag read_armed_ptr(std::atomic<bool>& armed) { return &armed == &read_armed_ ? &UdpSocket::read_armed_ : &UdpSocket::write_armed_; }

  asio::ip::udp::socket sock_;
  // Only the endpoint's strand calls in: the buffers are reused.
  demux::UdpBatchReceiver receiver_;
  std::vector<demux::DatagramView> views_;
  demux::UdpSendRun run_;
  std::vector<demux::OutView> out_;
  std::atomic<bool> gso_{true};
  std::mutex too_large_mu_;
  TooLarge too_large_;
  std::atomic<bool> read_armed_{false}, write_armed_{false};
};

}  // namespace

Result<std::shared_ptr<DatagramSocket>> bind_udp_socket(asio::any_io_executor executor, const SocketAddr& local) {
  asio::ip::udp::socket sock(executor);
  std::error_code ec;
  sock.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(local, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return fail(Error::from_error_code(ec, "bind UDP socket"));
  demux::enable_udp_gro(sock.native_handle());
  demux::forbid_udp_fragments(sock.native_handle());
  demux::enlarge_udp_buffers(sock.native_handle());
  return std::shared_ptr<DatagramSocket>(std::make_shared<UdpSocket>(std::move(sock)));
}

}  // namespace linkrill::quic
