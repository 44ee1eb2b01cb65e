// The QUIC side of the node's shared socket: batches taken from the
// demultiplexer's inbox, and batches sent past its queue when nothing waits
// in it.
#include "net/demux/demux.hpp"
#include "net/quic/quic.hpp"

namespace linkrill::quic {

namespace {

class DemuxAdapter final : public DatagramSocket {
 public:
  explicit DemuxAdapter(demux::DemuxSocketPtr sock) : sock_(std::move(sock)), poller_(sock_->make_send_poller()) {}

  std::size_t try_recv_many(std::vector<Datagram>& out, std::size_t max, const Waker& waker) override {
    // The views handed out last time end here; their buffers go back.
    spent_.swap(scratch_);
    std::size_t n = sock_->take_batch(scratch_, max, waker, &spent_);
    for (auto& p : scratch_) out.push_back(Datagram{p.data, p.from});
    return n;
  }

  Result<std::size_t> try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                    const SocketAddr& to) override {
    return sock_->send_now(datagrams, to);
  }

  bool poll_writable(const Waker& waker) override { return poller_->poll_writable(waker); }

  Result<SocketAddr> local_addr() const override { return sock_->local_addr(); }

  void on_too_large(TooLarge handler) override { sock_->on_too_large(std::move(handler)); }

 private:
  demux::DemuxSocketPtr sock_;
  std::unique_ptr<demux::SendQueuePoller> poller_;
  std::vector<demux::PacketIn> scratch_, spent_;  // only the endpoint's strand receives
};

}  // namespace

std::shared_ptr<DatagramSocket> demux_datagram_socket(std::shared_ptr<demux::DemuxSocket> socket) {
  return std::make_shared<DemuxAdapter>(std::move(socket));
}

}  // namespace linkrill::quic
