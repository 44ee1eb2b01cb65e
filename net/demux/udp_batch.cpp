/*
 * Moves UDP datagrams between a descriptor and memory in batches. For receiving, each recvmmsg
 * message gets one fixed slot of a shared buffer, and a coalesced message is cut back into views
 * of its segment size. For sending, start() stores the batch and build() turns it into message
 * ranges with matching system headers; resume() walks these with a cursor and has them rebuilt
 * from the failed message when a segmented send is refused. start() must therefore run before
 * resume() or pending_from(), and after a false result resume() goes on from the same place.
 */
#include "net/demux/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linkrill::demux {

namespace {

// Whichever limit is met first ends a merged run: 1200-byte datagrams stop at 54 (64800 bytes),
// 1000-byte ones at 64 segments.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

SocketAddr from_storage(const sockaddr_storage& ss, socklen_t len) {
  SocketAddr ep;
  // sockaddr_storage is larger than an endpoint, so the length is capped before the copy; resize()
  // also refuses more than the capacity.
  len = std::min<socklen_t>(len, static_cast<socklen_t>(ep.capacity()));
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

// The system's form of `to` for a socket of `family`.
socklen_t to_storage(const SocketAddr& to, int family, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  auto addr = to.address();
  // The returned length is that of the converted address, not of `to`, because the two families'
  // structures differ in size.
  if (family == AF_INET6 && addr.is_v4()) {
    auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
    SocketAddr ep(mapped, to.port());
    std::memcpy(&out, ep.data(), ep.size());
    return static_cast<socklen_t>(ep.size());
  }
  if (family == AF_INET && addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    SocketAddr ep(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()), to.port());
    std::memcpy(&out, ep.data(), ep.size());
    return static_cast<socklen_t>(ep.size());
  }
  std::memcpy(&out, to.data(), to.size());
  return static_cast<socklen_t>(to.size());
}

}  // namespace

void enable_udp_gro(int fd) {
  int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// Both levels are set whatever the socket's family: an IPv6 socket sends to mapped peers as IPv4,
// so it needs the IPv4 option too. A level that does not fit fails, and the result is ignored.
void forbid_udp_fragments(int fd) {
  int probe = IP_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  int probe6 = IPV6_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
}

void enlarge_udp_buffers(int fd) {
  int bytes = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

UdpBatchReceiver::UdpBatchReceiver(std::size_t slots)
    : buffer_(slots * kSlotSize), msgs_(slots), iov_(slots), names_(slots), control_(slots) {}

int UdpBatchReceiver::receive(int fd, std::vector<DatagramView>& out, std::size_t max_messages) {
  const std::size_t slots = std::min(max_messages, msgs_.size());
  if (slots == 0) return 0;
  // recvmmsg overwrites the name and control lengths with what it received, so every header is
  // filled again; otherwise the next call would offer too little room.
  for (std::size_t i = 0; i < slots; ++i) {
    iov_[i] = {buffer_.data() + i * kSlotSize, kSlotSize};
    auto& h = msgs_[i].msg_hdr;
    h = {};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].bytes;
    h.msg_controllen = sizeof control_[i].bytes;
    msgs_[i].msg_len = 0;
  }
  int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  if (n < 0) return -errno;
  for (int i = 0; i < n; ++i) {
    auto& h = msgs_[static_cast<std::size_t>(i)].msg_hdr;
    const std::uint8_t* base = buffer_.data() + static_cast<std::size_t>(i) * kSlotSize;
    const std::size_t len = msgs_[static_cast<std::size_t>(i)].msg_len;
    SocketAddr from = from_storage(names_[static_cast<std::size_t>(i)], h.msg_namelen);
    // A coalesced read carries equal-sized segments, the last maybe shorter.
    std::size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
        // A segment size of zero would keep the splitting loop below from advancing, so such a
        // value is ignored.
        if (gso > 0) segment = static_cast<std::size_t>(gso);
      }
    }
    // An empty datagram is valid UDP, but the loop below would yield nothing for it.
    if (len == 0) {
      out.push_back(DatagramView{{base, 0}, from});
      continue;
    }
    // With len 3000 and segment 1200 the views hold 1200, 1200 and 600 bytes.
    for (std::size_t off = 0; off < len; off += segment) {
      out.push_back(DatagramView{{base + off, std::min(segment, len - off)}, from});
    }
  }
  return n;
}

// The views are kept by address, but the skip flags are copied because resume() changes them when
// it falls back to single sends.
void UdpSendRun::start(const std::vector<OutView>& views, bool gso, const std::vector<bool>* skip) {
  views_ = &views;
  if (skip)
    skip_ = *skip;
  else
    skip_.assign(views.size(), false);
  gso_ = gso;
  build(0);
}

// The first pass groups datagrams from `from` on, the second makes one header per group, so msgs_
// and hdrs_ share their indexes and at_ serves both.
void UdpSendRun::build(std::size_t from) {
  const auto& views = *views_;
  msgs_.clear();
  hdrs_.clear();
  iov_.clear();
  names_.clear();
  name_lens_.clear();
  control_.clear();
  const std::size_t n = views.size();
  // Reserved up front: the headers point into these.
  iov_.reserve(n);
  names_.reserve(n);
  control_.reserve(n);
  std::size_t i = from;
  while (i < n) {
    if (skip_[i]) {
      ++i;
      continue;
    }
    Msg m{i, 1};
    const std::size_t seg = views[i].data.size();
    std::size_t total = seg;
    if (gso_ && seg > 0) {
      while (i + m.count < n && m.count < kMaxGsoSegments) {
        const std::size_t j = i + m.count;
        // A message is stored as a first index and a count, so its datagrams must be adjacent and
        // a skipped one ends the run. Sizes 1200, 1200, 1200, 400 to one peer give the messages
        // {0,3} and {3,1}.
        if (skip_[j] || *views[j].to != *views[i].to) break;
        // Only datagrams of one size share a segmented send: one the link
        // refuses (a path-size probe) then takes no other with it.
        const std::size_t len = views[j].data.size();
        if (len != seg || total + len > kMaxGsoBytes) break;
        total += len;
        m.count++;
      }
    }
    msgs_.push_back(m);
    i += m.count;
  }
  for (auto& m : msgs_) {
    names_.emplace_back();
    const socklen_t name_len = to_storage(*views[m.first].to, family_, names_.back());
    const std::size_t iov_start = iov_.size();
    for (std::size_t k = 0; k < m.count; ++k) {
      auto d = views[m.first + k].data;
      iov_.push_back({const_cast<std::uint8_t*>(d.data()), d.size()});
    }
    mmsghdr h{};
    h.msg_hdr.msg_name = &names_.back();
    h.msg_hdr.msg_namelen = name_len;
    h.msg_hdr.msg_iov = iov_.data() + iov_start;
    h.msg_hdr.msg_iovlen = m.count;
    control_.emplace_back();
    if (m.count > 1) {
      auto& ctl = control_.back();
      h.msg_hdr.msg_control = ctl.bytes;
      h.msg_hdr.msg_controllen = sizeof ctl.bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(views[m.first].data.size());
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    hdrs_.push_back(h);
  }
  at_ = 0;
}

bool UdpSendRun::resume(int fd, std::atomic<bool>& gso_ok, const OnError& on_error, const OnTooLarge& on_too_large) {
  while (at_ < hdrs_.size()) {
    int r = ::sendmmsg(fd, hdrs_.data() + at_, static_cast<unsigned>(hdrs_.size() - at_), MSG_DONTWAIT);
    if (r > 0) {
      at_ += static_cast<std::size_t>(r);
      continue;
    }
    // A result of zero sets no errno; EIO stands in, so the loop still moves on.
    const int err = r < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return false;
    // sendmmsg reports an error only when its first message fails, so the error belongs to at_.
    // The entry is copied because build() clears msgs_.
    const Msg failed = msgs_[at_];
    if (err == EMSGSIZE && failed.count == 1) {
      // Larger than the link takes: a path-size probe the link refused,
      // which QUIC counts as lost, or a path that shrank. Not a fault of
      // the socket.
      if (on_too_large) on_too_large((*views_)[failed.first]);
      ++at_;
      continue;
    }
    if (failed.count > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == EMSGSIZE)) {
      // The device or path cannot segment (or not at this size): send the
      // rest one by one, so a refusal costs only the datagrams refused.
      if (err != EINVAL && err != EMSGSIZE) gso_ok = false;
      // This run stops merging after any such refusal, while the shared flag is left alone for
      // EINVAL and EMSGSIZE, which may concern just this size.
      gso_ = false;
      for (std::size_t k = 0; k < failed.first; ++k) skip_[k] = true;
      build(failed.first);
      continue;
    }
    if (on_error) on_error(err, failed.count);
    ++at_;
  }
  return true;
}

// Gives an index into the views, not the messages: with {0,3} and {3,2} and at_ at 1 it is 3.
std::size_t UdpSendRun::pending_from() const { return at_ < msgs_.size() ? msgs_[at_].first : views_->size(); }

}  // namespace linkrill::demux
