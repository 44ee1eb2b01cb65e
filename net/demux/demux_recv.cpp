// The receive loop of the demultiplexed socket and its QUIC inbox: every
// datagram read is sorted, STUN to the broadcast channel and the rest to
// the bounded inbox, from which the QUIC driver takes batches.
#include <cerrno>
#include <limits>

#include "net/demux/demux_shared.hpp"

namespace linkrill::demux {

using namespace detail;

namespace {

bool is_connection_reset(int err) { return err == ECONNRESET || err == ECONNREFUSED; }

constexpr std::size_t kRecvSlots = 8;

// Pushes the datagrams of one receive batch: one lock, one wake-up.
void push_to_inbox(Locked<Inbox>& inbox, std::vector<PacketIn>& packets,
                   std::vector<std::vector<std::uint8_t>>& spare) {
  if (packets.empty()) return;
  Waker w = inbox.with([&](Inbox& in) {
    if (spare.empty()) spare.swap(in.spare);
    bool appended = false;
    for (auto& p : packets) {
      if (in.q.size() < kInboxCapacity) {
        in.q.push_back(std::move(p));
        appended = true;
      } else {
        in.dropped++;
      }
    }
    return appended ? std::exchange(in.waker, nullptr) : Waker();
  });
  packets.clear();
  if (w) w();
}

void classify(DemuxSocket::Shared& s, const std::uint8_t* data, std::size_t n, const SocketAddr& from,
              std::vector<PacketIn>& quic, std::vector<std::vector<std::uint8_t>>& spare) {
  std::span<const std::uint8_t> bytes(data, n);
  PacketIn packet{{}, from};
  if (!spare.empty()) {
    packet.data = std::move(spare.back());
    spare.pop_back();
  }
  packet.data.assign(bytes.begin(), bytes.end());
  if (n == kProbeBytes && s.probes->watched()) s.probes->record(from);
  if (looks_like_stun(bytes)) {
    s.stun_tx.send(std::move(packet));  // no receiver: dropped
  } else {
    quic.push_back(std::move(packet));
  }
}

Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Task<void> detail::recv_loop(std::shared_ptr<DemuxSocket::Shared> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  OnExit close_stun{[stun = s->stun_tx]() mutable { stun.close(); }};
  UdpBatchReceiver receiver(kRecvSlots);
  std::vector<DatagramView> views;
  std::vector<PacketIn> quic;
  std::vector<std::vector<std::uint8_t>> spare;
  RateLimitedWarning warning(s->timing.warn_interval, s->hooks.recv_warnings);
  const int fd = s->recv_sock.native_handle();
  unsigned busy_rounds = 0;

  for (;;) {
    if (co_await cancelled()) break;
    int err = take_injected(s->hooks.fail_recv_count, s->hooks.fail_recv_errno);
    if (err == 0) {
      views.clear();
      int n = receiver.receive(fd, views, kRecvSlots);
      if (n < 0) err = -n;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      busy_rounds = 0;
      auto [ec] = co_await s->recv_sock.async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0) {
      s->errors.receive.fetch_add(1, std::memory_order_relaxed);
      warning.warn("UDP 收包错误（已计数；重试限速）", err);
      auto pause = is_connection_reset(err) ? s->timing.reset_retry : s->timing.error_retry;
      if (!(co_await sleep_for(pause))) break;
      continue;
    }

    // Each segment of a coalesced read is classified as the datagram it was
    // on the wire.
    for (auto& v : views) classify(*s, v.data.data(), v.data.size(), v.from, quic, spare);
    push_to_inbox(s->inbox, quic, spare);
    // A flood never makes the socket wait; yield now and then so that an
    // abort posted to this strand gets its turn.
    if (++busy_rounds % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, use_tuple);
  }
}

std::size_t DemuxSocket::take_batch(std::vector<PacketIn>& out, std::size_t max, const Waker& waker,
                                    std::vector<PacketIn>* spent) {
  Waker released;
  std::size_t taken = shared_->inbox.with([&](Inbox& in) {
    if (spent) {
      for (auto& p : *spent)
        if (in.spare.size() < detail::kSpareBuffers && p.data.capacity() <= detail::kSpareBufferBytes)
          in.spare.push_back(std::move(p.data));
    }
    std::size_t n = 0;
    while (n < max && !in.q.empty()) {
      out.push_back(std::move(in.q.front()));
      in.q.pop_front();
      ++n;
    }
    if (n == 0) released = std::exchange(in.waker, waker);
    return n;
  });
  if (spent) spent->clear();
  return taken;
}

namespace {
// The oldest datagram that fits `buf`, dropping (and counting) those that do
// not; stores `waker` when the inbox runs empty.
std::optional<RecvMeta> take_datagram(Locked<Inbox>& inbox, std::span<std::uint8_t> buf, const Waker* waker) {
  Waker released;
  auto out = inbox.with([&](Inbox& in) -> std::optional<RecvMeta> {
    while (!in.q.empty()) {
      PacketIn p = std::move(in.q.front());
      in.q.pop_front();
      if (p.data.size() <= buf.size()) {
        std::copy(p.data.begin(), p.data.end(), buf.begin());
        return RecvMeta{p.from, p.data.size(), p.data.size()};
      }
      if (in.oversized != std::numeric_limits<std::uint64_t>::max()) in.oversized++;
    }
    if (waker) released = std::exchange(in.waker, *waker);
    return std::nullopt;
  });
  return out;
}
}  // namespace

Poll<Result<std::size_t>> DemuxSocket::poll_recv(const Waker& waker, std::span<const std::span<std::uint8_t>> bufs,
                                                 std::span<RecvMeta> metas) {
  if (bufs.empty() || metas.empty()) {
    return Result<std::size_t>(fail(ErrorKind::InvalidInput, "接收 buffer/meta 不能为空"));
  }
  auto meta = take_datagram(shared_->inbox, bufs[0], &waker);
  if (!meta) return std::nullopt;
  metas[0] = *meta;
  return Result<std::size_t>(1);
}

Result<RecvMeta> DemuxSocket::try_recv(std::span<std::uint8_t> buf) {
  auto meta = take_datagram(shared_->inbox, buf, nullptr);
  if (!meta) return fail(ErrorKind::WouldBlock, "QUIC 收件箱为空");
  return *meta;
}

// g++ 12 may destroy a non-trivial temporary inside a co_await expression
// twice, so every such argument below is a named local first.
Task<Result<void>> DemuxSocket::wait_readable() {
  std::function<bool(const Waker&)> poll = [shared = shared_](const Waker& waker) {
    return shared->inbox.with([&](Inbox& in) {
      if (!in.q.empty()) return true;
      in.waker = waker;
      return false;
    });
  };
  auto waited = co_await wait_with_notify(std::move(poll));
  co_return waited;
}

StunReceiver DemuxSocket::subscribe_stun() { return shared_->stun_tx.subscribe(); }

InboxStats DemuxSocket::inbox_stats() const {
  return shared_->inbox.with([](const Inbox& in) { return InboxStats{in.q.size(), in.dropped, in.oversized}; });
}

}  // namespace linkrill::demux
