// A UDP socket of the endpoint's own, driven without waiting: reads and
// writes are tried directly and readiness is awaited through the reactor.
#include <array>
#include <atomic>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "net/quic/quic.hpp"

namespace linkrill::quic {

namespace {

class UdpSocket final : public DatagramSocket, public std::enable_shared_from_this<UdpSocket> {
 public:
  explicit UdpSocket(asio::ip::udp::socket sock) : sock_(std::move(sock)) {}
  ~UdpSocket() override {
    std::error_code ec;
    sock_.close(ec);
  }

  std::size_t try_recv_many(std::vector<Datagram>& out, std::size_t max, const Waker& waker) override {
    std::size_t n = 0;
    while (n < max) {
      std::error_code ec;
      SocketAddr from;
      auto len = sock_.receive_from(asio::buffer(buf_), from, 0, ec);
      if (!ec) {
        out.push_back(Datagram{std::vector<std::uint8_t>(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len)),
                               from});
        ++n;
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (n == 0) arm(asio::socket_base::wait_read, read_armed_, waker);
        break;
      }
      // ICMP errors and the like: the socket goes on.
    }
    return n;
  }

  Result<std::size_t> try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                    const SocketAddr& to) override {
    std::size_t n = 0;
    for (auto d : datagrams) {
      std::error_code ec;
      sock_.send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::bad_descriptor) return fail(Error::from_error_code(ec, "UDP send"));
      ++n;  // other failures lose the datagram; QUIC recovers it
    }
    return n;
  }

  bool poll_writable(const Waker& waker) override {
    arm(asio::socket_base::wait_write, write_armed_, waker);
    return false;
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
  std::array<std::uint8_t, 65536> buf_{};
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
  return std::shared_ptr<DatagramSocket>(std::make_shared<UdpSocket>(std::move(sock)));
}

}  // namespace linkrill::quic
