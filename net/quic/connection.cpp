// Connections and their bidirectional streams: reads that return credit as
// they consume, writes bounded by the connection's send window, finish,
// reset and stop, and the release of halves left open.
#include "net/quic/detail.hpp"

#include "net/common/buffer_store.hpp"

namespace linkrill::quic {

using namespace detail;

namespace {

Error cancelled() { return Error(ErrorKind::Cancelled, "QUIC operation cancelled"); }

Error conn_error(const ConnState& c) {
  return c.close_info ? c.close_info->to_error()
                      : Error(ErrorKind::Closed, "QUIC connection closed").with_origin(ErrorOrigin::Connection);
}

bool conn_usable(const ConnState& c) { return c.phase == Phase::Open && c.ng; }

proto::BiStream make_bi(const std::shared_ptr<Connection>& conn, const std::shared_ptr<StreamState>& s) {
  proto::BiStream bi;
  bi.send = std::make_unique<SendStream>(conn, s);
  bi.recv = std::make_unique<RecvStream>(conn, s);
  return bi;
}

}  // namespace

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnState> st, std::uint64_t stable_id, std::vector<Der> peer_certs,
                       std::string alpn)
    : st_(std::move(st)), stable_id_(stable_id), peer_certs_(std::move(peer_certs)), alpn_(std::move(alpn)) {}

Connection::~Connection() { close(0, {}); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(st_->ep->mu);
  if (!st_->ng) return;
  st_->ep->local_close(*st_, CloseInfo{CloseInfo::Kind::LocallyClosed, false, code, std::string(reason)}, code, true,
                       reason);
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lk(st_->ep->mu);
  if (st_->phase == Phase::Open) return std::nullopt;
  return st_->close_info ? st_->close_info : CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
}

Task<CloseInfo> Connection::closed() {
  auto st = st_;
  // A wake-up says only that the state moved (the handshake's confirmation
  // wakes this list too): wait again until the connection has left Open.
  auto open = [&] {
    std::lock_guard lk(st->ep->mu);
    return st->phase == Phase::Open;
  };
  while (open())
    if (!co_await wait_on(st->ep->mu, st->state_waiters, st, [&] { return st->phase != Phase::Open; })) break;
  auto info = close_info();
  co_return info ? *info : CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
}

Task<Result<void>> Connection::handshake_confirmed() {
  auto st = st_;
  auto ready = [&] { return st->handshake_confirmed || st->phase != Phase::Open; };
  for (;;) {
    if (!co_await wait_on(st->ep->mu, st->state_waiters, st, ready)) co_return fail(cancelled());
    std::lock_guard lk(st->ep->mu);
    if (ready()) break;
  }
  std::lock_guard lk(st->ep->mu);
  if (st->phase != Phase::Open) co_return fail(conn_error(*st));
  co_return Result<void>{};
}

SocketAddr Connection::remote_address() const {
  std::lock_guard lk(st_->ep->mu);
  return st_->remote;
}

std::chrono::nanoseconds Connection::rtt() const {
  std::lock_guard lk(st_->ep->mu);
  if (!st_->ng) return {};
  ngtcp2_conn_info stat;
  ngtcp2_conn_get_conn_info(st_->ng, &stat);
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

std::size_t Connection::max_packet_size() const {
  std::lock_guard lk(st_->ep->mu);
  return st_->ng ? packet_limit(*st_) : 0;
}

std::uint64_t Connection::packet_size_falls() const {
  std::lock_guard lk(st_->ep->mu);
  return st_->path.falls;
}

Task<Result<proto::BiStream>> Connection::open_bi() {
  auto st = st_;
  auto* ep = st->ep;
  for (;;) {
    {
      std::lock_guard lk(ep->mu);
      if (!conn_usable(*st)) co_return fail(conn_error(*st));
      auto s = std::make_shared<StreamState>();
      s->conn = st.get();
      int rv = ngtcp2_conn_open_bidi_stream(st->ng, &s->id, s.get());
      if (rv == 0) {
        open_rx_window(*st, *s);
        st->streams[s->id] = s;
        co_return make_bi(shared_from_this(), s);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return fail(Error(ErrorKind::Other, std::string("QUIC stream open: ") + ngtcp2_strerror(rv))
                           .with_origin(ErrorOrigin::Connection));
    }
    bool ok = co_await wait_on(ep->mu, st->open_waiters, st, [&] {
      return !conn_usable(*st) || ngtcp2_conn_get_streams_bidi_left(st->ng) > 0;
    });
    if (!ok) co_return fail(cancelled());
  }
}

Task<Result<proto::BiStream>> Connection::accept_bi() {
  auto st = st_;
  auto* ep = st->ep;
  for (;;) {
    {
      std::lock_guard lk(ep->mu);
      if (!st->accept_queue.empty()) {
        auto s = std::move(st->accept_queue.front());
        st->accept_queue.pop_front();
        s->unaccepted = false;
        // Closed while it waited: its slot was kept for this moment.
        if (!s->ng_open && st->ng) {
          ngtcp2_conn_extend_max_streams_bidi(st->ng, 1);
          ep->kick(*st);
        }
        co_return make_bi(shared_from_this(), s);
      }
      if (!conn_usable(*st)) co_return fail(conn_error(*st));
    }
    bool ok = co_await wait_on(ep->mu, st->accept_waiters, st,
                               [&] { return !st->accept_queue.empty() || !conn_usable(*st); });
    if (!ok) co_return fail(cancelled());
  }
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

RecvStream::~RecvStream() {
  bool open;
  {
    std::lock_guard lk(st_->rx_mu);
    open = !st_->rx_eof_seen && !st_->rx_reset && !st_->rx_stopped;
  }
  // Released before its end: tell the peer so the stream can close.
  if (open) stop(0);
}

std::int64_t RecvStream::id() const { return st_->id; }

Task<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return fail(ErrorKind::InvalidInput, "read buffer is empty");
  co_return co_await read_up_to(buf.size(), buf.data(), nullptr, 1);
}

Task<Result<std::size_t>> RecvStream::read_some_buffers(std::size_t max, std::vector<std::vector<std::uint8_t>>& out) {
  if (max == 0) co_return fail(ErrorKind::InvalidInput, "read buffer is empty");
  co_return co_await read_up_to(max, nullptr, &out, 1);
}

Task<Result<void>> RecvStream::read_exact_buffers(std::size_t n, std::vector<std::vector<std::uint8_t>>& out) {
  // Woken once all the rest is there (or the stream ended), not once per
  // receive round; never for more than a quarter of the smallest window,
  // so the peer always has credit left to send the rest.
  const auto& t = conn_->state().transport;
  const auto most = static_cast<std::size_t>(std::max<std::uint64_t>(std::min(t.stream_receive_window, t.receive_window) / 4, 1));
  const std::size_t had = out.size();
  for (std::size_t done = 0; done < n;) {
    auto got = co_await read_up_to(n - done, nullptr, &out, std::min(n - done, most));
    if (!got) {
      // A read that lost a race takes nothing: what the earlier rounds took
      // goes back for the next read.
      if (got.error().is(ErrorKind::Cancelled)) put_back(out, had);
      co_return std::unexpected(std::move(got).error());
    }
    if (*got == 0) co_return fail(Error(ErrorKind::UnexpectedEof, "early eof").with_origin(ErrorOrigin::StreamRead));
    done += *got;
  }
  co_return Result<void>{};
}

void RecvStream::put_back(std::vector<std::vector<std::uint8_t>>& out, std::size_t from) {
  if (out.size() <= from) return;
  std::uint64_t n = 0;
  for (std::size_t i = from; i < out.size(); ++i) n += out[i].size();
  {
    std::lock_guard lk(st_->rx_mu);
    // A stream stopped or reset since has dropped what it held; so do we.
    if (!st_->rx_stopped && !st_->rx_reset) {
      st_->rx.put_back(std::span(out).subspan(from));
      st_->rx_recounted += n;
      conn_->state().rx_read_total.fetch_sub(n);
    }
  }
  out.resize(from);
}

void RecvStream::give_back(std::vector<std::vector<std::uint8_t>>& bufs) {
  {
    std::lock_guard lk(st_->rx_mu);
    for (auto& b : bufs) st_->rx.give_back(std::move(b));
  }
  bufs.clear();
}

// Up to `max` bytes: copied into `into`, or, with `taken`, whole blocks
// handed over as they are (a block only partly wanted is copied). Waits
// until `wake_at` bytes are there, or the stream can bring no more.
Task<Result<std::size_t>> RecvStream::read_up_to(std::size_t max, std::uint8_t* into,
                                                 std::vector<std::vector<std::uint8_t>>* taken, std::size_t wake_at) {
  auto conn = conn_;
  auto s = st_;
  auto& c = conn->state();
  auto* ep = c.ep;
  std::vector<std::vector<std::uint8_t>> blocks;
  auto& moved = taken ? *taken : blocks;
  const std::size_t had = moved.size();
  for (;;) {
    std::size_t n = 0;
    std::uint64_t credit = 0;
    bool down = false;
    {
      std::lock_guard lk(s->rx_mu);
      const bool ended = s->rx_reset || s->rx_fin || s->rx_stopped || s->conn_down;
      if (!s->rx.empty() && (s->rx.size() >= wake_at || ended)) {
        // Whole blocks are copied after the lock is released, and at most a
        // block is copied under it: the driver waits for this lock to add
        // what arrives.
        n = s->rx.take_blocks(moved, max);
        if (n == 0 && into) n = s->rx.pop(into, std::min(max, ByteFifo::kBlock));
        if (n == 0) {
          moved.push_back(s->rx.pop_part(max));
          n = moved.back().size();
        }
        const std::uint64_t again = std::min<std::uint64_t>(n, s->rx_recounted);
        s->rx_recounted -= again;
        credit = n - again;
        s->rx_credit += credit;
      } else {
        if (s->rx_reset)
          co_return fail(Error(ErrorKind::ConnectionReset,
                               "QUIC stream reset by peer (code " + std::to_string(*s->rx_reset) + ")")
                             .with_origin(ErrorOrigin::StreamRead));
        if (s->rx_fin) {
          s->rx_eof_seen = true;
          co_return std::size_t{0};
        }
        if (s->rx_stopped)
          co_return fail(Error(ErrorKind::Closed, "QUIC stream stopped").with_origin(ErrorOrigin::StreamRead));
        down = s->conn_down;
      }
    }
    if (into && moved.size() > had) {
      std::size_t at = 0;
      for (auto& b : blocks) {
        std::memcpy(into + at, b.data(), b.size());
        at += b.size();
      }
      std::lock_guard lk(s->rx_mu);
      for (auto& b : blocks) s->rx.give_back(std::move(b));
    }
    if (n > 0) {
      // The driver hands the credit to ngtcp2 when it next writes. ngtcp2
      // announces it only once half a window is read, so a flush for every
      // read would be wasted; one per eighth of the smaller window is always
      // in time.
      c.rx_credit.fetch_add(credit);
      auto every = std::max<std::uint64_t>(
          std::min(c.transport.stream_receive_window, c.transport.receive_window) / 8, 1);
      auto before = c.rx_read_total.fetch_add(n);
      if (before / every != (before + n) / every) {
        std::lock_guard lk(ep->mu);
        if (c.ng) ep->kick(c);
      }
      co_return n;
    }
    if (down) {
      std::lock_guard lk(ep->mu);
      co_return fail(conn_error(c));
    }
    bool ok = co_await wait_on(s->rx_mu, s->rx_waiters, s, [&] {
      s->rx_wake_at = wake_at;
      return (!s->rx.empty() && s->rx.size() >= wake_at) || s->rx_reset || s->rx_fin ||
             s->rx_stopped || s->conn_down;
    });
    if (!ok) co_return fail(cancelled());
  }
}

void RecvStream::stop(std::uint64_t code) {
  auto& c = conn_->state();
  std::lock_guard lk(c.ep->mu);
  std::size_t dropped;
  bool ended;
  {
    std::lock_guard rx_lk(st_->rx_mu);
    if (st_->rx_stopped) return;
    st_->rx_stopped = true;
    // Bytes delivered had their connection credit returned then.
    st_->rx.clear();
    st_->rx_recounted = 0;
    dropped = st_->rx_staged.clear();
    ended = st_->rx_fin || st_->rx_staged_fin || st_->rx_reset;
    st_->rx_staged_fin = false;
    st_->rx_waiters.notify_all();
  }
  if (c.ng) {
    if (st_->ng_open && !ended) ngtcp2_conn_shutdown_stream_read(c.ng, 0, st_->id, code);
    ngtcp2_conn_extend_max_offset(c.ng, dropped);
    c.ep->kick(c);
  }
}

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

SendStream::~SendStream() {
  auto& c = conn_->state();
  std::lock_guard lk(c.ep->mu);
  if (st_->fin_wanted || st_->tx_reset || st_->tx_shut || !st_->ng_open || !c.ng) return;
  st_->fin_wanted = true;
  if (!st_->queued) {
    st_->queued = true;
    c.send_queue.push_back(st_);
  }
  c.ep->kick(c);
}

std::int64_t SendStream::id() const { return st_->id; }

namespace {

// Why nothing more can be written, if so.
std::optional<Error> send_closed(const ConnState& c, const StreamState& s) {
  constexpr auto write = ErrorOrigin::StreamWrite;
  if (s.tx_reset) return Error(ErrorKind::Closed, "QUIC stream was reset").with_origin(write);
  if (s.fin_wanted) return Error(ErrorKind::Closed, "QUIC stream already finished").with_origin(write);
  if (s.tx_shut || !s.ng_open) return Error(ErrorKind::BrokenPipe, "QUIC stream stopped by peer").with_origin(write);
  if (c.phase != Phase::Open) return conn_error(c);
  return std::nullopt;
}

// Appends `chunk` to the stream's bytes to send and has the connection
// written. Caller holds the endpoint's mutex.
void buffer_for_sending(ConnState& c, const std::shared_ptr<StreamState>& s, std::vector<std::uint8_t>&& chunk) {
  const std::size_t n = chunk.size();
  s->tx.push_back(std::move(chunk));
  s->tx_end += n;
  c.tx_buffered += n;
  count_ahead(c, *s);
  if (!s->queued && !s->tx_blocked) {
    s->queued = true;
    c.send_queue.push_back(s);
  }
  c.ep->kick(c);
}

// What the stream may buffer within the peer's credit for it, less what it
// holds unsent. Mutex held.
std::uint64_t credit_room(const ConnState& c, const StreamState& s) {
  const std::uint64_t unsent = s.tx_end - s.tx_sent;
  const std::uint64_t credit = c.ng ? ngtcp2_conn_get_max_stream_data_left(c.ng, s.id) : 0;
  return credit > unsent ? credit - unsent : 0;
}

// How much more the stream may buffer: its credit room, and what is left
// of the connection's kSendAhead, so a writer has bytes ready once more
// credit comes. Mutex held.
std::uint64_t stream_room(const ConnState& c, const StreamState& s) {
  return credit_room(c, s) + (c.tx_ahead < kSendAhead ? kSendAhead - c.tx_ahead : 0);
}

std::uint64_t window_room(const ConnState& c) {
  return c.tx_buffered < c.transport.send_window ? c.transport.send_window - c.tx_buffered : 0;
}

// What a writer may buffer now; zero: it waits, for the connection's window
// or, when that has room, for the peer's credit on its own stream.
std::uint64_t write_room(const ConnState& c, const StreamState& s) {
  return std::min(window_room(c), stream_room(c, s));
}

// Waits until the stream may write, has failed, or the wait is cancelled
// (false).
Task<bool> wait_for_room(EndpointState* ep, ConnState& c, const std::shared_ptr<StreamState>& s) {
  bool window_full;
  {
    std::lock_guard lk(ep->mu);
    window_full = window_room(c) == 0;
  }
  if (window_full)
    co_return co_await wait_on(ep->mu, c.budget_waiters, s,
                               [&] { return send_closed(c, *s).has_value() || window_room(c) > 0; });
  // The stream's credit grows as the peer reads (tx_waiters is woken then).
  co_return co_await wait_on(ep->mu, s->tx_waiters, s,
                             [&] { return send_closed(c, *s).has_value() || stream_room(c, *s) > 0; });
}

}  // namespace

Task<Result<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> data) {
  auto conn = conn_;
  auto s = st_;
  auto& c = conn->state();
  auto* ep = c.ep;
  if (data.empty()) co_return std::size_t{0};
  // The room is found first, with a spare chunk to copy into when the write
  // is large and there is one; the copy is made with the driver's mutex
  // released, and cut to the room left once it is held again (other streams
  // share the window).
  std::vector<std::uint8_t> chunk;
  for (;;) {
    std::size_t room = 0;
    {
      std::lock_guard lk(ep->mu);
      if (auto e = send_closed(c, *s)) co_return fail(std::move(*e));
      room = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min<std::uint64_t>(data.size(), write_room(c, *s)), kMaxChunk));
      if (room > 0 && chunk.capacity() < room && room >= kMaxChunk / 2 && !c.spare_chunks.empty()) {
        chunk = std::move(c.spare_chunks.back());
        c.spare_chunks.pop_back();
      }
    }
    if (room > 0) {
      // Large chunks are made full size, so any of them can be reused for a
      // later large write; the memory held stays within twice what is
      // counted against the send window.
      if (chunk.capacity() < room) chunk.reserve(room >= kMaxChunk / 2 ? kMaxChunk : room);
      chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
      std::lock_guard lk(ep->mu);
      if (auto e = send_closed(c, *s)) co_return fail(std::move(*e));
      if (auto left = write_room(c, *s); left > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        if (n < chunk.size()) {
          chunk.resize(n);
          if (n < chunk.capacity() / 2) chunk.shrink_to_fit();  // buffered bytes are counted by size
        }
        buffer_for_sending(c, s, std::move(chunk));
        co_return n;
      }
    }
    if (!co_await wait_for_room(ep, c, s)) co_return fail(cancelled());
  }
}

Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto put = co_await write_some(data.subspan(done));
    if (!put) co_return std::unexpected(std::move(put).error());
    done += *put;
  }
  co_return Result<void>{};
}

Task<Result<void>> SendStream::write_all_taking(std::vector<std::uint8_t>& data) {
  if (data.size() < kTakeFrom) co_return co_await write_all(data);
  auto conn = conn_;
  auto s = st_;
  auto& c = conn->state();
  auto* ep = c.ep;
  // The whole buffer or nothing, once there is room as write_some sees it:
  // a buffer passes the window, or its stream's credit, by less than its
  // own length, memory its writer holds already. Past the credit only while
  // the connection's kSendAhead is not used up, so all streams together
  // (those whose readers stopped among them) pass their credit by at most
  // that and one buffer; else the buffer is copied within the room.
  for (;;) {
    bool copy = false;
    {
      std::lock_guard lk(ep->mu);
      if (auto e = send_closed(c, *s)) co_return fail(std::move(*e));
      if (write_room(c, *s) > 0) {
        if (data.size() <= credit_room(c, *s) || (c.tx_ahead < kSendAhead && data.size() <= kMaxChunk)) {
          s->took_buffers = true;
          buffer_for_sending(c, s, std::move(data));
          break;
        }
        copy = true;
      }
    }
    if (copy) co_return co_await write_all(data);
    if (!co_await wait_for_room(ep, c, s)) co_return fail(cancelled());
  }
  data = BufferStore::take();
  co_return Result<void>{};
}

Task<Result<void>> SendStream::finish() {
  auto& c = conn_->state();
  std::lock_guard lk(c.ep->mu);
  if (auto e = send_closed(c, *st_)) co_return fail(std::move(*e));
  st_->fin_wanted = true;
  if (!st_->queued) {
    st_->queued = true;
    c.send_queue.push_back(st_);
  }
  c.ep->kick(c);
  co_return Result<void>{};
}

std::optional<std::uint64_t> SendStream::acknowledged() const {
  std::lock_guard lk(conn_->state().ep->mu);
  return st_->tx_acked;
}

void SendStream::reset(std::uint64_t code) {
  auto& c = conn_->state();
  std::lock_guard lk(c.ep->mu);
  if (st_->tx_reset || (st_->fin_sent && st_->tx_acked >= st_->tx_end)) return;
  st_->tx_reset = code;
  if (c.ng && st_->ng_open) ngtcp2_conn_shutdown_stream_write(c.ng, 0, st_->id, code);
  // ngtcp2 drops the unacknowledged data; so do we.
  drop_tx(c, *st_);
  st_->tx_waiters.notify_all();
  if (c.ng) c.ep->kick(c);
}

}  // namespace linkrill::quic
