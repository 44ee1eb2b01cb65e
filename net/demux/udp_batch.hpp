// Batched datagram I/O on a non-blocking UDP descriptor, shared by the
// node's demultiplexed socket and the QUIC transport's own sockets: one
// recvmmsg takes many datagrams, coalesced (GRO) reads are split back into
// the datagrams they were on the wire, and one sendmmsg sends many, runs of
// equal-sized datagrams to one destination leaving as one segmented (GSO)
// message. Buffers are reused from call to call.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace linkrill::demux {

using SocketAddr = asio::ip::udp::endpoint;

// Turns on coalesced receive where the system offers it (an optimisation
// only: the receiver splits what it gets).
void enable_udp_gro(int fd);

// Sets don't-fragment on every datagram, IPv4 and IPv6 alike, and leaves
// the path's size to QUIC's own probing: a datagram the link cannot carry
// fails at once with EMSGSIZE instead of going out in fragments, so a
// probe larger than the path never seems to get through.
void forbid_udp_fragments(int fd);

// Asks for socket buffers that hold a few milliseconds of a fast transfer
// (the system's defaults hold about 200 KB), so that a burst that arrives
// while the receiving thread waits for a core is not dropped. Best effort:
// the system caps what it grants.
void enlarge_udp_buffers(int fd);

// One received datagram: a view into the receiver's buffer.
struct DatagramView {
  std::span<const std::uint8_t> data;
  SocketAddr from;
};

class UdpBatchReceiver {
 public:
  static constexpr std::size_t kSlotSize = 65536;
  explicit UdpBatchReceiver(std::size_t slots);

  // One recvmmsg of at most `max_messages` messages (and no more than the
  // slots). Appends each datagram to `out`; the views stay valid until the
  // next call. The number of messages read, or -errno (EAGAIN when none
  // waits).
  int receive(int fd, std::vector<DatagramView>& out, std::size_t max_messages);

 private:
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<std::uint8_t> buffer_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<Control> control_;
};

// One datagram of a batch to send.
struct OutView {
  std::span<const std::uint8_t> data;
  const SocketAddr* to = nullptr;
};

// Sends one batch without waiting, continuing from where an earlier call
// stopped. `family` is the socket's: AF_INET6 sockets get IPv4 peers as
// IPv4-mapped addresses, AF_INET sockets get IPv4-mapped peers as IPv4.
class UdpSendRun {
 public:
  // Called for datagrams the system refused for good: its errno and how
  // many datagrams were lost with it.
  using OnError = std::function<void(int err, std::size_t count)>;
  // Called for each datagram the link refused as larger than it carries
  // (EMSGSIZE): a path-size probe, or a sign that the path shrank.
  using OnTooLarge = std::function<void(const OutView& datagram)>;

  explicit UdpSendRun(int family = AF_INET6) : family_(family) {}

  // `views` must outlive the run; `skip` (none, or one flag per view)
  // marks datagrams not to send. `gso`: whether segmented sends are tried.
  void start(const std::vector<OutView>& views, bool gso, const std::vector<bool>* skip = nullptr);
  // True when every datagram was handed to the system (or refused and
  // reported); false when the socket's buffer is full. A path that cannot
  // segment clears `gso_ok` and the rest goes one by one; a segmented send
  // refused as too large goes one by one too, so that only the datagrams
  // the link cannot carry are lost.
  bool resume(int fd, std::atomic<bool>& gso_ok, const OnError& on_error, const OnTooLarge& on_too_large = {});
  // The first datagram not yet handed to the system.
  std::size_t pending_from() const;

 private:
  struct Msg {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))]{};
  };
  void build(std::size_t from);

  int family_;
  const std::vector<OutView>* views_ = nullptr;
  std::vector<bool> skip_;
  bool gso_ = true;
  std::size_t at_ = 0;
  std::vector<Msg> msgs_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<socklen_t> name_lens_;
  std::vector<Control> control_;
};

}  // namespace linkrill::demux
