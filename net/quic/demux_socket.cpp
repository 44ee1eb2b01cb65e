// The QUIC side of the node's shared socket: one datagram per call through
// the demultiplexer's inbox and bounded send queue.
#include "net/demux/demux.hpp"
#include "net/quic/quic.hpp"

namespace linkrill::quic {

namespace {

class DemuxAdapter final : public DatagramSocket {
 public:
  explicit DemuxAdapter(demux::DemuxSocketPtr sock) : sock_(std::move(sock)), poller_(sock_->make_send_poller()) {}

  Result<Received> try_recv(std::span<std::uint8_t> buf, const Waker& waker) override {
    std::span<std::uint8_t> bufs[1] = {buf};
    demux::RecvMeta metas[1];
    auto polled = sock_->poll_recv(waker, bufs, metas);
    if (!polled) return fail(ErrorKind::WouldBlock, "no datagram waiting");
    if (!*polled) return std::unexpected(std::move(*polled).error());
    return Received{metas[0].len, metas[0].from};
  }

  Result<void> try_send(std::span<const std::uint8_t> data, const SocketAddr& to) override {
    return sock_->try_send(data, to);
  }

  bool poll_writable(const Waker& waker) override { return poller_->poll_writable(waker); }

  Result<SocketAddr> local_addr() const override { return sock_->local_addr(); }

 private:
  demux::DemuxSocketPtr sock_;
  std::unique_ptr<demux::SendQueuePoller> poller_;
};

}  // namespace

std::shared_ptr<DatagramSocket> demux_datagram_socket(std::shared_ptr<demux::DemuxSocket> socket) {
  return std::make_shared<DemuxAdapter>(std::move(socket));
}

}  // namespace linkrill::quic
