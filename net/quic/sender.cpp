// The sender, off the strand: the batches the send loop wrote go to the
// socket in order while the next are written; a full socket is waited out
// with its waker, and writes wait once kMaxSendBatches batches do.
#include <asio/post.hpp>

#include "net/quic/detail.hpp"

namespace linkrill::quic {

using namespace detail;

namespace detail {

void EndpointState::send_out() {
  if (out.empty()) return;
  bool start;
  {
    std::lock_guard lk(send_mu);
    std::unique_ptr<SendBatch> b;
    if (!send_free.empty()) {
      b = std::move(send_free.back());
      send_free.pop_back();
    } else {
      b = std::make_unique<SendBatch>();
    }
    // The buffers trade places: the next write fills the batch's old ones,
    // which keep their size, so no page is faulted in again.
    std::swap(b->buf, out_buf);
    std::swap(b->pkts, out);
    out.clear();
    b->next = 0;
    send_q.push_back(std::move(b));
    ++batches_queued;
    start = !sender_running;
    sender_running = true;
  }
  if (start) asio::post(io, [s = shared_from_this()] { s->run_sender(); });
}

bool EndpointState::send_batch(SendBatch& b) {
  auto& pkts = b.pkts;
  std::uint64_t sent = 0;
  bool all = true;
  while (b.next < pkts.size()) {
    std::size_t i = b.next, j = i;
    send_spans.clear();
    while (j < pkts.size() && pkts[j].to == pkts[i].to) {
      send_spans.emplace_back(b.buf.data() + pkts[j].offset, pkts[j].len);
      ++j;
    }
    auto taken = sock->try_send_many(send_spans, pkts[i].to);
    if (!taken) {
      b.next = j;  // the outlet is gone; QUIC's own timers end the connection
      continue;
    }
    sent += *taken;
    b.next = i + *taken;
    if (*taken < j - i) {
      all = false;
      break;
    }
  }
  datagrams_sent.fetch_add(sent, std::memory_order_relaxed);
  return all;
}

void EndpointState::run_sender() {
  {
    // One sender at a time, whatever wakes it twice: a second one leaves
    // word for the first to look at the socket again before it stops.
    std::lock_guard lk(send_mu);
    if (sender_busy) {
      sender_again = true;
      return;
    }
    sender_busy = true;
  }
  for (;;) {
    SendBatch* b;
    {
      std::lock_guard lk(send_mu);
      sender_waiting = false;
      sender_again = false;  // this round looks at the socket anyway
      if (send_q.empty()) {
        sender_running = false;
        sender_busy = false;
        sent_waiters.notify_all();
        return;
      }
      b = send_q.front().get();
    }
    if (!send_batch(*b)) {
      {
        std::lock_guard lk(send_mu);
        sender_waiting = true;
        sent_waiters.notify_all();  // held back by a full socket counts as flushed
      }
      const bool room = sock->poll_writable(sender_waker);
      {
        std::lock_guard lk(send_mu);
        if (!room && sender_again) continue;  // woken while still here
        sender_busy = false;
      }
      if (room) asio::post(io, [s = shared_from_this()] { s->run_sender(); });
      return;
    }
    bool flush_now;
    {
      std::lock_guard lk(send_mu);
      auto done = std::move(send_q.front());
      send_q.pop_front();
      ++batches_sent;
      if (send_free.size() < kMaxSendBatches) {
        done->pkts.clear();
        send_free.push_back(std::move(done));
      }
      flush_now = std::exchange(writes_waiting, false);
      sent_waiters.notify_all();
    }
    if (flush_now) asio::post(strand, [s = shared_from_this()] { s->flush(); });
  }
}

}  // namespace detail

Task<void> Endpoint::flushed() {
  // Writes run on the strand in order: a turn of it behind the flushes
  // already posted is a turn after they queued their batches. A close the
  // writes deferred while the queue of batches was full is queued later,
  // by the flush the sender posts once it has room: so this looks again
  // after each batch the sender takes until no close waits to be written,
  // and then until the socket took every batch queued so far. A full
  // socket is waited out; under load it is full all the time, and what is
  // still queued when the program ends is lost.
  auto st = st_;
  for (;;) {
    co_await asio::post(st->strand, asio::use_awaitable);
    bool closes_waiting;
    {
      std::lock_guard lk(st->mu);
      closes_waiting = !st->ep_tx.empty();
      for (auto& [p, c] : st->conns)
        if (c->phase == Phase::Closing && c->close_pkt_due) closes_waiting = true;
    }
    std::uint64_t upto;
    {
      std::lock_guard lk(st->send_mu);
      upto = closes_waiting ? st->batches_sent + 1 : st->batches_queued;
    }
    // Waiting for a close still unwritten: until the sender took one more
    // batch, or has none left (then its flush has been posted already).
    auto ready = [&] { return st->batches_sent >= upto || (closes_waiting && st->send_q.empty()); };
    if (!co_await wait_on(st->send_mu, st->sent_waiters, st, ready)) co_return;
    if (!closes_waiting) co_return;
  }
}

}  // namespace linkrill::quic
